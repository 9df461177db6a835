// Small guards that check a value read back from local storage, taken from
// an imported file or handed back by a worker against the shape the code
// expects. A guard answers the value (typed, with only its known fields) or
// throws a ShapeError naming the field: "allowlist[0].domain must be text."

export class ShapeError extends Error {
  constructor(
    readonly path: string,
    readonly problem: string,
  ) {
    super(`${path} ${problem}`);
  }
}

export type Guard<T> = (value: unknown, path: string) => T;

const fail = (path: string, problem: string): never => {
  throw new ShapeError(path, problem);
};

export const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  !!v && typeof v === "object" && !Array.isArray(v);

export const text: Guard<string> = (v, path) => (typeof v === "string" ? v : fail(path, "must be text."));

export const flag: Guard<boolean> = (v, path) => (typeof v === "boolean" ? v : fail(path, "must be true or false."));

export const finite: Guard<number> = (v, path) =>
  typeof v === "number" && Number.isFinite(v) ? v : fail(path, "must be a number.");

export const anyObject: Guard<Record<string, unknown>> = (v, path) =>
  isPlainObject(v) ? v : fail(path, "must be an object.");

export const oneOf =
  <T extends string | number | boolean | null>(...allowed: T[]): Guard<T> =>
  (v, path) =>
    allowed.includes(v as T) ? (v as T) : fail(path, `must be one of ${allowed.map(String).join(", ")}.`);

// Absent (undefined) stays absent; anything else must pass.
export const optional =
  <T>(guard: Guard<T>): Guard<T | undefined> =>
  (v, path) =>
    v === undefined ? undefined : guard(v, path);

export const nullable =
  <T>(guard: Guard<T>): Guard<T | null> =>
  (v, path) =>
    v === null ? null : guard(v, path);

export const listOf =
  <T>(guard: Guard<T>): Guard<T[]> =>
  (v, path) => {
    if (!Array.isArray(v)) return fail(path, "must be a list.");
    return v.map((item, i) => guard(item, `${path}[${i}]`));
  };

type Fields = Record<string, Guard<unknown>>;
type Shaped<F extends Fields> = { [K in keyof F as undefined extends ReturnType<F[K]> ? never : K]: ReturnType<F[K]> } & {
  [K in keyof F as undefined extends ReturnType<F[K]> ? K : never]?: ReturnType<F[K]>;
};

const fieldPath = (path: string, name: string) => (path ? `${path}.${name}` : name);

// An object with the listed fields; other fields are kept as they stand only
// when `keepOthers` (records whose extra fields belong to newer versions).
export function record<F extends Fields>(fields: F, options: { keepOthers?: boolean } = {}): Guard<Shaped<F>> {
  return (v, path) => {
    if (!isPlainObject(v)) return fail(path, "must be an object.");
    const out: Record<string, unknown> = options.keepOthers ? { ...v } : {};
    for (const [name, guard] of Object.entries(fields)) {
      const value = guard(v[name], fieldPath(path, name));
      if (value === undefined) delete out[name];
      else out[name] = value;
    }
    return out as Shaped<F>;
  };
}

export const mapOf =
  <T>(guard: Guard<T>): Guard<Record<string, T>> =>
  (v, path) => {
    if (!isPlainObject(v)) return fail(path, "must be an object.");
    const out: Record<string, T> = {};
    for (const [name, value] of Object.entries(v)) out[name] = guard(value, fieldPath(path, name));
    return out;
  };

// The elements that pass, each refused one handed to `onDrop`.
export function keepValid<T>(v: unknown, guard: Guard<T>, path: string, onDrop: (e: ShapeError) => void): T[] {
  if (!Array.isArray(v)) {
    if (v !== undefined && v !== null) onDrop(new ShapeError(path, "must be a list."));
    return [];
  }
  const out: T[] = [];
  v.forEach((item, i) => {
    try {
      out.push(guard(item, `${path}[${i}]`));
    } catch (e) {
      if (!(e instanceof ShapeError)) throw e;
      onDrop(e);
    }
  });
  return out;
}

// The object's fields with each listed one that fails its guard left out and
// handed to `onDrop`; unlisted fields pass as they stand. Not an object: {}.
export function withValidFields(
  v: unknown,
  fields: Record<string, Guard<unknown>>,
  path: string,
  onDrop?: (e: ShapeError) => void,
): Record<string, unknown> {
  if (!isPlainObject(v)) {
    if (v !== undefined && v !== null) onDrop?.(new ShapeError(path, "must be an object."));
    return {};
  }
  const out: Record<string, unknown> = { ...v };
  for (const [name, guard] of Object.entries(fields)) {
    if (out[name] === undefined) continue;
    try {
      guard(out[name], fieldPath(path, name));
    } catch (e) {
      if (!(e instanceof ShapeError)) throw e;
      onDrop?.(e);
      delete out[name];
    }
  }
  return out;
}

// The map's entries that pass, each refused one handed to `onDrop`.
export function keepValidEntries<T>(
  v: unknown,
  guard: Guard<T>,
  path: string,
  onDrop: (e: ShapeError) => void,
): Record<string, T> {
  if (!isPlainObject(v)) {
    if (v !== undefined && v !== null) onDrop(new ShapeError(path, "must be an object."));
    return {};
  }
  const out: Record<string, T> = {};
  for (const [name, value] of Object.entries(v)) {
    try {
      out[name] = guard(value, fieldPath(path, name));
    } catch (e) {
      if (!(e instanceof ShapeError)) throw e;
      onDrop(e);
    }
  }
  return out;
}
