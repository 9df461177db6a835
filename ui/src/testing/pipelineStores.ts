// The pipeline's stores as a new start of the page finds them: each is read
// again from the journals (or local storage) at its next use.
import { resetJournalsForTests } from "../shared/storage/journals";
import { resetActivityStoreForTests } from "../triage/pipeline/activityStore";
import { resetProcessedStoreForTests } from "../triage/pipeline/processedStore";
import { resetReplayBacklogForTests } from "../triage/pipeline/replayBacklog";
import { resetSettledLedgerForTests } from "../triage/pipeline/settledLedger";
import { resetUndecidedForTests } from "../triage/pipeline/undecided";
import { resetUnsubscribeHistoryForTests } from "../unsubscribe/subscriptions/unsubscribeHistory";
import { resetUnsubscribedRecordForTests } from "../unsubscribe/unsubscribedRecord";

export function resetPipelineStoresForTests(): void {
  resetJournalsForTests();
  resetProcessedStoreForTests();
  resetReplayBacklogForTests();
  resetSettledLedgerForTests();
  resetUndecidedForTests();
  resetActivityStoreForTests();
  resetUnsubscribedRecordForTests();
  resetUnsubscribeHistoryForTests();
}
