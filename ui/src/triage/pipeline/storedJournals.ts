// The pipeline's stores and the model usage totals read from their journals before the frame starts,
// each with its copy from local storage for the one move out of there.
import { loadJournals } from "../../shared/storage/journals";
import { usageOldCopy } from "../modelClient/usage";
import { activityOldCopy, metricsOldCopy } from "./activityStore";
import { processedOldCopy } from "./processedStore";
import { replayBacklogOldCopy } from "./replayBacklog";
import { settledOldCopy } from "./settledLedger";
import { undecidedOldCopy } from "./undecided";

// `read`: the read of every journal, when the page sent it already.
export function loadPipelineJournals(read?: Promise<unknown>): Promise<void> {
  return loadJournals({
    processed: processedOldCopy,
    activity: activityOldCopy,
    metrics: metricsOldCopy,
    backlog: replayBacklogOldCopy,
    usage: usageOldCopy,
    settled: settledOldCopy,
    undecided: undecidedOldCopy,
  }, read);
}
