// Two small steps the explaining screens share after an action: the trace
// that names the action finally taken, and the mail-action call for one account.
import type { Account } from "../shared/types";
import { dispatchMailAction, type MailActionRequest } from "../triage/execution/execution";
import type { DecisionTrace } from "../triage/signals/lists";

export type EvaluationTrace = DecisionTrace;

export function traceWithFinalAction<T extends { finalAction?: string } | null | undefined>(trace: T, finalAction: string): T {
  if (!trace || typeof trace !== "object" || trace.finalAction === finalAction) return trace;
  return { ...trace, finalAction };
}

export type MailActionArgs = Omit<MailActionRequest, "provider" | "email" | "origin">;

export function accountMailAction(
  getAccounts: () => readonly Pick<Account, "id" | "provider" | "email">[],
  origin: string,
  dispatch: (request: MailActionRequest) => Promise<void> = dispatchMailAction,
): (args: MailActionArgs) => Promise<void> {
  return async (args) => {
    const account = getAccounts().find((a) => a.id === args.accountId);
    await dispatch({ ...args, provider: account?.provider ?? "gmail", email: account?.email ?? args.accountId, origin });
  };
}
