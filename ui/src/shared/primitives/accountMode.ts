import type { Account, AccountModeValue } from "../types";

// Only the exact word "learning" holds an account back; anything else acts.
export function accountMode(account: Pick<Account, "mode"> | null | undefined): AccountModeValue {
  return account?.mode === "learning" ? "learning" : "live";
}

export function isLearningAccount(account: Pick<Account, "mode"> | null | undefined): boolean {
  return accountMode(account) === "learning";
}
