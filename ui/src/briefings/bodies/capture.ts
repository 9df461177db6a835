// Keeps a readable copy of a triaged message for the briefing reader, under
// the id of its briefing record.
import { recordBriefingBody } from "../commands";
import { normalizeBodyText } from "../../shared/text/normalize";
import { BODY_CUT, truncateWithMarker } from "../../triage/guard/promptGuard";
import { readableBodyTextInTasks } from "../../triage/parsing/bodyText";
import { deriveBriefingBlocksInTasks } from "./blocks";

export async function maybeCaptureBriefingBody(input: {
  record: { id: string; ts: number } | null;
  scheduleGateOpen: boolean;
  body: string;
  contentHeaders?: string;
}): Promise<boolean> {
  try {
    const { record, body } = input;
    if (!record || !input.scheduleGateOpen || typeof body !== "string" || body.trim() === "") return false;
    // A few tasks long, apart from the triage's own: a large body is read
    // while the window goes on answering.
    const text = normalizeBodyText(truncateWithMarker(await readableBodyTextInTasks(body, input.contentHeaders ?? ""), BODY_CUT));
    if (text === "") return false;
    let blocks: string | null = null;
    try {
      blocks = await deriveBriefingBlocksInTasks(body, input.contentHeaders ?? "");
    } catch (e) {
      console.warn("Failed to derive briefing body structure (falling back to text):", e);
    }
    try {
      await recordBriefingBody({ id: record.id, ts: record.ts, text, blocks });
      return true;
    } catch (e) {
      console.error("record_briefing_body failed:", e);
      return false;
    }
  } catch (e) {
    console.error("maybeCaptureBriefingBody failed:", e);
    return false;
  }
}
