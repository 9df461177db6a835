import type { StandinDefinition } from "./harness.mjs";
export const standins: Record<string, () => StandinDefinition>;
