// Which mailbox an activity entry belongs to: the listed account with that
// id, else the address the id was last known under.
import type { Account, AccountAliases } from "../shared/types";

export function resolveAccountEmail(accountId: string, accounts: Account[], aliases: AccountAliases): string | undefined {
  const listed = accounts.find((a) => a.id === accountId);
  if (listed) return listed.email;
  const aliased = aliases[accountId];
  if (!aliased) return undefined;
  const sameAddress = accounts.find((a) => a.email.toLowerCase() === aliased.toLowerCase());
  return sameAddress ? sameAddress.email : aliased;
}
