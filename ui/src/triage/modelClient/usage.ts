// Token totals per model in their journal (in local storage where the page
// has no journals), updated one at a time in call order so no update reads a
// total another has not finished writing.

import { changeJournalLater, journalEntries, mapOldCopy, mergeCounts, storedEntries, whenJournalsLoaded } from "../../shared/storage/journals";
import { finite, record } from "../../shared/storage/shape";

export const USAGE_KEY = "tandrel:usageStats";
export const USAGE_EVENT = "tandrel:usageUpdated";

export type ModelUsage = Record<string, { inputTokens: number; outputTokens: number }>;

const usageShape = record({ inputTokens: finite, outputTokens: finite });

export function readModelUsage(): ModelUsage {
  return storedEntries("usage", USAGE_KEY, usageShape);
}

export const usageOldCopy = { ...mapOldCopy(USAGE_KEY, usageShape), merge: mergeCounts };

let chain: Promise<void> = Promise.resolve();

export function recordModelUsage(modelName: string, inputTokens: number, outputTokens: number): Promise<void> {
  if (inputTokens === 0 && outputTokens === 0) return chain;
  // An answer before the journals are read adds to what they hold.
  chain = chain.then(whenJournalsLoaded).then(() => {
    try {
      const all = readModelUsage();
      const entry = all[modelName] ?? { inputTokens: 0, outputTokens: 0 };
      all[modelName] = {
        inputTokens: (Number(entry.inputTokens) || 0) + inputTokens,
        outputTokens: (Number(entry.outputTokens) || 0) + outputTokens,
      };
      // A change per model answer was a write of its own to the core,
      // thousands in one scan: the totals go with the next write, within a
      // second.
      if (journalEntries("usage")) changeJournalLater("usage", [[modelName, all[modelName]]]);
      else localStorage.setItem(USAGE_KEY, JSON.stringify(all));
      if (typeof window !== "undefined") window.dispatchEvent(new Event(USAGE_EVENT));
    } catch {
      // a failed write drops this update only
    }
  });
  return chain;
}
