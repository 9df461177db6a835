// Reading a JSON object out of a model's free-text answer: think blocks and
// code fences are removed, then the first balanced {...} that parses (as it
// stands, or with stray quotes inside strings escaped) is taken.

function clean(text: string): string {
  let t = text.replace(/<think>[\s\S]*?<\/think>/gi, "").trim();
  if (t.startsWith("```")) {
    t = t.slice(3).replace(/^json/i, "").replace(/^\s+/, "");
    t = t.replace(/\s*```$/, "").trim();
  }
  return t;
}

// The index of the "}" that closes the "{" at start, or -1.
function closingBrace(text: string, start: number): number {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "{") depth++;
    else if (c === "}") {
      depth--;
      if (depth === 0) return i;
    }
  }
  return -1;
}

function parses(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// A quote inside a string ends it only when what follows (after white space)
// is the end, ":", ",", "}" or "]"; any other is escaped.
export function repairJsonQuotes(text: string): string {
  let out = "";
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (!inString) {
      if (c === '"') inString = true;
      out += c;
      continue;
    }
    if (c === "\\") {
      out += c + (text[i + 1] ?? "");
      i++;
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && /\s/.test(text[j])) j++;
      if (j >= text.length || ":,}]".includes(text[j])) {
        inString = false;
        out += c;
      } else {
        out += '\\"';
      }
      continue;
    }
    out += c;
  }
  return out;
}

// The object starting at start: its text and where it ends, or null.
function objectAt(text: string, start: number): { json: string; end: number } | null {
  const end = closingBrace(text, start);
  if (end < 0) return null;
  const candidate = text.slice(start, end + 1).trim();
  if (parses(candidate)) return { json: candidate, end };
  const repaired = repairJsonQuotes(candidate);
  if (parses(repaired)) return { json: repaired, end };
  return null;
}

export function extractJsonObject(text: string): string | null {
  const t = clean(text);
  for (let start = t.indexOf("{"); start >= 0; start = t.indexOf("{", start + 1)) {
    const found = objectAt(t, start);
    if (found) return found.json;
  }
  return null;
}

export function extractJsonObjects(text: string): unknown[] {
  const t = clean(text);
  const out: unknown[] = [];
  let start = t.indexOf("{");
  while (start >= 0) {
    const found = objectAt(t, start);
    if (found) {
      out.push(JSON.parse(found.json));
      start = t.indexOf("{", found.end + 1);
    } else {
      start = t.indexOf("{", start + 1);
    }
  }
  return out;
}

export function parseModelJson(text: string): unknown {
  const json = extractJsonObject(text);
  if (json === null) throw new Error(`Could not parse LLM response: ${text}`);
  return JSON.parse(json);
}
