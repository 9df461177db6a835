// List updates by id, or by address for additions, so events and command
// answers that arrive in either order leave the same list.
import type { Account } from "../../shared/types";

export function upsertAccount(list: Account[], account: Account): Account[] {
  const email = String(account.email ?? "").toLowerCase();
  let at = list.findIndex((a) => a.id === account.id);
  if (at < 0) at = list.findIndex((a) => a.email.toLowerCase() === email);
  if (at < 0) return [...list, account];
  const next = [...list];
  next[at] = account;
  return next;
}

export function replaceAccount(list: Account[], id: string, change: (a: Account) => Account): Account[] {
  return list.map((a) => (a.id === id ? change(a) : a));
}
