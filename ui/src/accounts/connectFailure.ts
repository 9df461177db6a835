// A failed iCloud connection as the form shows it. The server's own answer
// ("NO [AUTHENTICATIONFAILED] …") means little to a user: a refused sign-in
// reads as a sentence, and the answer itself goes to Diagnostics.
import { errorText } from "../shared/commandErrors";
import { recordDiagnostic } from "../diagnostics/store";

export const REFUSED_SIGN_IN =
  "iCloud didn't accept this email address and app-specific password. Check both and try again. Your regular Apple ID password won't work here.";

// A tagged NO to LOGIN, bare or with a code that names the credentials.
const REFUSED = /^Login failed: NO(?:$| \[(?:AUTHENTICATIONFAILED|AUTHORIZATIONFAILED)\]| (?!\[))/;

export function icloudConnectFailure(e: unknown, email: string): string {
  const raw = errorText(e);
  recordDiagnostic({
    kind: "connectivity",
    status: "error",
    title: "Connection failed (icloud)",
    detail: raw,
    ...(email.trim() ? { accountEmail: email.trim() } : {}),
  });
  return REFUSED.test(raw) ? REFUSED_SIGN_IN : raw;
}
