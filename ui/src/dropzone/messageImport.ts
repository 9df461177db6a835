// The text of a message dropped on the window: the file by its path, or,
// when the drop carried no path (a message dragged out of Apple Mail), the
// message selected there. The core answers it as it hands the page a fetched
// message (each 8-bit text part already read in its charset and labelled
// utf-8), so it is parsed as text, as it stands. Parsing and explaining
// happen elsewhere.
import { invokeCommand } from "../shared/channel";
import { errorText } from "../shared/commandErrors";

// The core's fixed answer when Apple Mail has nothing selected.
export const NO_SELECTION = "NO_SELECTION";

export type MessageImport = { ok: true; text: string } | { ok: false; noSelection: boolean; error: string };

export async function importDroppedMessage(paths: readonly string[]): Promise<MessageImport> {
  try {
    const text =
      paths.length > 0
        ? await invokeCommand<string>("read_file", { path: paths[0] })
        : await invokeCommand<string>("get_apple_mail_eml");
    return { ok: true, text };
  } catch (e) {
    const error = errorText(e);
    return { ok: false, noSelection: error === NO_SELECTION, error };
  }
}
