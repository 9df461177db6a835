// The corrections offered for one decision, how they are recorded, and how a
// recorded correction is taken back.
import type { CatalogRule, CustomRule, ListEntry, ProtectionEntry } from "../triage/rules/rules";
import type { InterfaceSettings } from "../triage/settings/settings";
import { isAmbiguousFrom, isSubscriptionProtected, matchesAnyEntry } from "../triage/signals/lists";

export type OutcomePath =
  | "spamhaus-blocked"
  | "email-block"
  | "domain-block"
  | "email-allowlist"
  | "domain-allowlist"
  | "cannot-classify"
  | "custom-rule-matched"
  | "builtin-rule-matched"
  | "no-rule-matched";

export type RefinementScope = "future-messages" | "this-message";
export type UndoClass = "none" | "trivial" | "snapshot";
export type RuleKind = "custom" | "builtin";

export interface RefinementTarget {
  value?: string;
  accountId?: string;
  ruleId?: string;
  ruleKind?: RuleKind;
}

export interface RefinementSnapshot {
  prior: unknown;
  expectedCurrent: unknown;
}

export interface RefinementOption {
  id: string;
  label: string;
  scope: RefinementScope;
  availableIn: "both" | "post-action";
  onClick: () => Promise<void>;
  destructive?: boolean;
  undoClass: UndoClass;
  target?: RefinementTarget;
  disabled?: boolean;
}

export interface AppliedRefinement {
  refinementId: string;
  label: string;
  scope: RefinementScope;
  undoClass: UndoClass | string;
  target?: RefinementTarget;
  snapshot?: RefinementSnapshot;
  id?: string;
  appliedAt?: number;
}

export type RefinementActionType = "archive" | "trash" | "move_to_folder" | "quarantine" | "label" | "mark_as_read" | "unsubscribe";

export interface RefinementPlannedAction {
  type: RefinementActionType | string;
  folder?: string;
  label?: string;
}

export interface RefinementActionResult {
  action: RefinementPlannedAction;
  status: "success" | "error" | "skipped";
  error?: string;
}

export interface RefinementSignals {
  senderEmail?: string | null;
  senderDomain?: string | null;
  senderRaw?: string | null;
  listId?: string | null;
  subscriptionGroupKey?: string | null;
  hasUnsubscribeLinks?: boolean;
  subscriptionProtected?: boolean;
  accountId?: string | null;
}

export interface RefinementState {
  allowlist: readonly ListEntry[];
  blockedSenders: readonly ListEntry[];
  unsubscribeProtection: readonly (ProtectionEntry | Pick<ProtectionEntry, "key">)[];
  rules: readonly CatalogRule[];
  customRules: readonly CustomRule[];
  settings: Partial<InterfaceSettings>;
}

// The decision context: how the decision was reached and what it planned.
export interface RefinementContext {
  context: "pre-action" | "post-action";
  outcomePath: OutcomePath;
  matchedRuleId?: string | null;
  matchedRuleKind?: RuleKind | null;
  plannedActions: readonly RefinementPlannedAction[];
  actionResults?: readonly RefinementActionResult[];
  signals: RefinementSignals;
  state: RefinementState;
}

type Fx = void | Promise<void>;

export interface RefinementHandlers {
  addToAllowlist?: (value: string) => Fx;
  removeFromAllowlist?: (value: string) => Fx;
  addToBlockedSenders?: (value: string) => Fx;
  removeFromBlockedSenders?: (value: string) => Fx;
  moveBlockedToAllowlist?: (value: string) => Fx;
  moveAllowlistToBlocked?: (value: string) => Fx;
  addToUnsubscribeProtection?: (key: string) => Fx;
  removeFromUnsubscribeProtection?: (key: string) => Fx;
  disableSpamhaus?: () => Fx;
  enableSpamhaus?: () => Fx;
  disableMarkAsReadNoMatterWhat?: () => Fx;
  enableMarkAsReadNoMatterWhat?: () => Fx;
  disableAutoUnsubscribeGlobal?: () => Fx;
  enableAutoUnsubscribeGlobal?: () => Fx;
  disableAutoUnsubscribeAccount?: (accountId: string) => Fx;
  enableAutoUnsubscribeAccount?: (accountId: string) => Fx;
  changePostUnsubscribeAction?: () => Fx;
  setPostUnsubscribeAction?: (value: unknown) => Fx;
  configureModel?: () => Fx;
  refineThisRule?: (ruleId: string, kind: RuleKind) => Fx;
  selectAnotherRuleToRefine?: () => Fx;
  disableThisRule?: (ruleId: string, kind: RuleKind) => Fx;
  enableThisRule?: (ruleId: string, kind: RuleKind) => Fx;
  deleteThisRule?: (ruleId: string) => Fx;
  recreateCustomRule?: (rule: CustomRule) => Fx;
  overrideWithCustomRule?: () => Fx;
  createCustomRule?: () => Fx;
  attemptUnsubscribeNow?: () => Fx;
  retryFailedAction?: (index: number) => Fx;
  reconnectMailbox?: (accountId: string) => Fx;
  editActionsOnThisMessage?: () => Fx;
  markAsUnread?: () => Fx;
  markAsRead?: () => Fx;
}

export type RefinementHandlerName = keyof RefinementHandlers;

export interface RefinementRecorder {
  record: (applied: AppliedRefinement) => void;
}

const lower = (v: string | null | undefined) => (v ?? "").trim().toLowerCase();

// An address is on a list only through an address entry, a domain only
// through a domain entry.
export function emailOnList(email: string | null | undefined, list: readonly ListEntry[]): boolean {
  const e = lower(email);
  return e !== "" && list.some((x) => x.domain.includes("@") && lower(x.domain) === e);
}

export function domainOnList(domain: string | null | undefined, list: readonly ListEntry[]): boolean {
  const d = lower(domain);
  return d !== "" && list.some((x) => !x.domain.includes("@") && lower(x.domain) === d);
}

// A From naming several senders is never taken as allowed.
export function senderAllowlisted(from: string, allowlist: readonly ListEntry[]): boolean {
  return from !== "" && !isAmbiguousFrom(from) && matchesAnyEntry(from, allowlist);
}

export function protectionKeyOf(s: RefinementSignals): string | null {
  return s.subscriptionGroupKey || s.senderEmail || s.senderRaw || null;
}

export function senderProtected(s: RefinementSignals, protection: RefinementState["unsubscribeProtection"]): boolean {
  const key = s.subscriptionGroupKey || s.senderEmail || null;
  return isSubscriptionProtected(key, key ? null : s.senderRaw, protection);
}

const POST_ACTION_ONLY = (id: string) =>
  id === "attempt-unsubscribe-now" || id === "mark-as-unread" || id.startsWith("retry-failed-") || id.startsWith("reconnect-mailbox-");

export function describePlannedAction(a: RefinementPlannedAction): string {
  switch (a.type) {
    case "move_to_folder":
      return `move to “${a.folder ?? ""}”`;
    case "label":
      return `label “${a.label ?? ""}”`;
    case "mark_as_read":
      return "mark as read";
    default:
      return String(a.type);
  }
}

const AUTH_ERROR = /auth|login|credential|token/i;

interface Spec {
  id: string;
  label: string;
  run: () => Fx;
  scope?: RefinementScope;
  availableIn?: "both" | "post-action";
  destructive?: boolean;
  undoClass?: UndoClass;
  target?: RefinementTarget;
  recordable?: boolean;
  snapshot?: () => RefinementSnapshot;
}

export function buildRefinementOptions(
  ctx: RefinementContext,
  handlers: RefinementHandlers,
  recorder?: RefinementRecorder,
): RefinementOption[] {
  const h = handlers;
  const { signals: s, state } = ctx;
  const email = s.senderEmail || null;
  const domain = s.senderDomain || null;
  const specs: Spec[] = [];
  const push = (handler: unknown, spec: Spec) => {
    if (typeof handler === "function") specs.push(spec);
  };

  // One list's add or remove option for the sender's address or domain.
  const listOption = (list: "allow" | "block", on: boolean, kind: "email" | "domain", value: string | null, addAs?: { id?: string; label: string }) => {
    if (!value) return;
    const name = list === "allow" ? "allowlist" : "block list";
    const idName = list === "allow" ? "allowlist" : "blocklist";
    const handler = on
      ? list === "allow" ? h.removeFromAllowlist : h.removeFromBlockedSenders
      : list === "allow" ? h.addToAllowlist : h.addToBlockedSenders;
    push(handler, {
      id: on ? `remove-${kind}-from-${idName}` : (addAs?.id ?? `add-${kind}-to-${idName}`),
      label: on ? `Remove ${value} from ${name}` : (addAs?.label ?? `Add ${value} to ${name}`),
      run: () => handler!(value),
      undoClass: "trivial",
      target: { value },
    });
  };
  const onList = (kind: "email" | "domain", value: string | null, list: readonly ListEntry[]) =>
    kind === "email" ? emailOnList(value, list) : domainOnList(value, list);
  const allowToggle = (kind: "email" | "domain", value: string | null) => listOption("allow", onList(kind, value, state.allowlist), kind, value);
  const blockToggle = (kind: "email" | "domain", value: string | null) => listOption("block", onList(kind, value, state.blockedSenders), kind, value);
  const moveOption = (id: string, label: string, handler: ((v: string) => Fx) | undefined) => {
    if (email) push(handler, { id, label, run: () => handler!(email), undoClass: "trivial", target: { value: email } });
  };
  const disableMrnmw = () => {
    if (state.settings.markAsReadNoMatterWhat)
      push(h.disableMarkAsReadNoMatterWhat, {
        id: "disable-mrnmw",
        label: "Disable “mark as read no matter what” globally",
        run: () => h.disableMarkAsReadNoMatterWhat!(),
        undoClass: "trivial",
      });
  };
  const notRecorded = (handler: (() => Fx) | undefined, id: string, label: string) =>
    push(handler, { id, label, run: () => handler!(), undoClass: "none", recordable: false });

  const ruleId = ctx.matchedRuleId || null;
  const ruleOptions = (kind: RuleKind, refineLabel: string, disableLabel: string) => {
    if (ruleId)
      push(h.refineThisRule, { id: "refine-this-rule", label: refineLabel, run: () => h.refineThisRule!(ruleId, kind), undoClass: "none", recordable: false });
    notRecorded(h.selectAnotherRuleToRefine, "select-another-rule-to-refine", "Select another rule that should have matched");
    if (ruleId)
      push(h.disableThisRule, {
        id: "disable-this-rule",
        label: disableLabel,
        run: () => h.disableThisRule!(ruleId, kind),
        destructive: true,
        undoClass: "trivial",
        target: { ruleId, ruleKind: kind },
      });
  };

  switch (ctx.outcomePath) {
    case "spamhaus-blocked":
      if (state.settings.spamhausEnabled !== false)
        push(h.disableSpamhaus, {
          id: "disable-spamhaus",
          label: "Disable Spamhaus DBL globally",
          run: () => h.disableSpamhaus!(),
          destructive: true,
          undoClass: "trivial",
        });
      break;
    case "email-block":
      blockToggle("email", email);
      moveOption("move-email-block-to-allowlist", `Move ${email} from block list to allowlist`, h.moveBlockedToAllowlist);
      blockToggle("domain", domain);
      break;
    case "domain-block":
      blockToggle("domain", domain);
      blockToggle("email", email);
      listOption("allow", emailOnList(email, state.allowlist), "email", email, {
        label: `Add ${email} to allowlist (overrides domain block for this sender)`,
      });
      break;
    case "email-allowlist":
      listOption("allow", true, "email", email);
      moveOption("move-email-allowlist-to-block", `Move ${email} from allowlist to block list`, h.moveAllowlistToBlocked);
      disableMrnmw();
      break;
    case "domain-allowlist":
      listOption("allow", true, "domain", domain);
      listOption("block", emailOnList(email, state.blockedSenders), "email", email, {
        id: "add-email-to-blocklist-override-domain-allow",
        label: `Add ${email} to block list (overrides domain allowlist for this sender)`,
      });
      disableMrnmw();
      break;
    case "cannot-classify":
      notRecorded(h.configureModel, "configure-model", "Configure a model and API key");
      disableMrnmw();
      break;
    case "custom-rule-matched":
      ruleOptions("custom", "Refine this rule", "Disable this rule");
      if (ruleId)
        push(h.deleteThisRule, {
          id: "delete-this-rule",
          label: "Delete this rule",
          run: () => h.deleteThisRule!(ruleId),
          destructive: true,
          undoClass: "snapshot",
          target: { ruleId, ruleKind: "custom" },
          snapshot: () => ({
            prior: state.customRules.find((r) => r.id === ruleId) ?? null,
            expectedCurrent: { exists: false, id: ruleId },
          }),
        });
      allowToggle("email", email);
      allowToggle("domain", domain);
      break;
    case "builtin-rule-matched":
      ruleOptions("builtin", "Refine this built-in rule (threshold / action)", "Disable this built-in rule");
      notRecorded(h.overrideWithCustomRule, "override-with-custom-rule", "Override with a custom rule");
      allowToggle("email", email);
      allowToggle("domain", domain);
      break;
    case "no-rule-matched":
      notRecorded(h.createCustomRule, "create-custom-rule", "Create a custom rule from this email");
      notRecorded(h.selectAnotherRuleToRefine, "select-rule-that-should-have-matched", "Select a rule that should have matched");
      allowToggle("email", email);
      allowToggle("domain", domain);
      blockToggle("email", email);
      blockToggle("domain", domain);
      break;
  }

  const key = protectionKeyOf(s);
  if (s.subscriptionProtected && s.hasUnsubscribeLinks) {
    if (key)
      push(h.removeFromUnsubscribeProtection, {
        id: "remove-from-unsub-protection",
        label: "Remove sender from unsubscribe protection",
        run: () => h.removeFromUnsubscribeProtection!(key),
        undoClass: "trivial",
        target: { value: key },
      });
    push(h.attemptUnsubscribeNow, {
      id: "attempt-unsubscribe-now",
      label: "Attempt unsubscribe now",
      run: () => h.attemptUnsubscribeNow!(),
      scope: "this-message",
      availableIn: "post-action",
      undoClass: "none",
    });
  }

  if (ctx.plannedActions.some((a) => a.type === "unsubscribe")) {
    if (key && !senderProtected(s, state.unsubscribeProtection))
      push(h.addToUnsubscribeProtection, {
        id: "add-to-unsub-protection",
        label: domain ? `Add ${domain} to unsubscribe protection` : "Add this sender to unsubscribe protection",
        run: () => h.addToUnsubscribeProtection!(key),
        undoClass: "trivial",
        target: { value: key },
      });
    if (state.settings.postUnsubscribeAction != null && state.settings.postUnsubscribeAction !== "")
      push(h.changePostUnsubscribeAction, {
        id: "change-post-unsub-action",
        label: "Change post-unsubscribe action",
        run: () => h.changePostUnsubscribeAction!(),
        undoClass: "snapshot",
        snapshot: () => ({ prior: state.settings.postUnsubscribeAction ?? null, expectedCurrent: null }),
      });
    const accountId = s.accountId || null;
    if (accountId)
      push(h.disableAutoUnsubscribeAccount, {
        id: "disable-auto-unsub-account",
        label: "Disable auto-unsubscribe for this account",
        run: () => h.disableAutoUnsubscribeAccount!(accountId),
        destructive: true,
        undoClass: "trivial",
        target: { accountId },
      });
    push(h.disableAutoUnsubscribeGlobal, {
      id: "disable-auto-unsub-global",
      label: "Disable auto-unsubscribe globally",
      run: () => h.disableAutoUnsubscribeGlobal!(),
      destructive: true,
      undoClass: "trivial",
    });
  }

  const post = ctx.context === "post-action";
  const results = ctx.actionResults ?? [];
  if (post) {
    results.forEach((r, n) => {
      if (r.status !== "error") return;
      push(h.retryFailedAction, {
        id: `retry-failed-${n}`,
        label: `Retry: ${describePlannedAction(r.action)}`,
        run: () => h.retryFailedAction!(n),
        scope: "this-message",
        availableIn: "post-action",
        undoClass: "none",
      });
      const accountId = s.accountId || null;
      if (accountId && AUTH_ERROR.test(r.error ?? ""))
        push(h.reconnectMailbox, {
          id: `reconnect-mailbox-${n}`,
          label: "Reconnect mailbox",
          run: () => h.reconnectMailbox!(accountId),
          availableIn: "post-action",
          undoClass: "none",
          recordable: false,
        });
    });
  }

  if (ctx.plannedActions.length > 0 || post)
    push(h.editActionsOnThisMessage, {
      id: "edit-actions-on-this-message",
      label: post ? "Apply additional actions to this message" : "Edit actions on this message",
      run: () => h.editActionsOnThisMessage!(),
      scope: "this-message",
      undoClass: "none",
      recordable: false,
    });

  if (post && results.some((r) => r.action.type === "mark_as_read" && r.status === "success"))
    push(h.markAsUnread, {
      id: "mark-as-unread",
      label: "Mark this message as unread",
      run: () => h.markAsUnread!(),
      scope: "this-message",
      availableIn: "post-action",
      undoClass: "trivial",
    });

  return specs.filter((sp) => post || !POST_ACTION_ONLY(sp.id)).map((sp) => toOption(sp, recorder));
}

function toOption(sp: Spec, recorder: RefinementRecorder | undefined): RefinementOption {
  const scope = sp.scope ?? "future-messages";
  const undoClass = sp.undoClass ?? "none";
  const recordable = sp.recordable !== false && recorder !== undefined;
  const onClick = async () => {
    const snapshot = recordable && sp.snapshot ? sp.snapshot() : undefined;
    await sp.run();
    if (!recordable) return;
    const applied: AppliedRefinement = { refinementId: sp.id, label: sp.label, scope, undoClass };
    if (sp.target) applied.target = { ...sp.target };
    if (snapshot) applied.snapshot = snapshot;
    recorder!.record(applied);
  };
  const option: RefinementOption = { id: sp.id, label: sp.label, scope, availableIn: sp.availableIn ?? "both", onClick, undoClass };
  if (sp.destructive) option.destructive = true;
  if (sp.target) option.target = { ...sp.target };
  return option;
}

export type RefinementButtonStyle = "destructive" | "accent" | "neutral";

export interface RefinementButton {
  id: string;
  label: string;
  onClick: () => void;
  disabled?: boolean;
  style: RefinementButtonStyle;
}

// Changes for future messages first; the sort keeps the catalogue's order
// otherwise. A failing option reaches onError (the console without one).
export function refinementButtons(
  options: readonly RefinementOption[],
  onError: (error: unknown) => void = (e) => console.error("Refinement failed:", e),
): RefinementButton[] {
  const future = options.filter((o) => o.scope === "future-messages");
  const rest = options.filter((o) => o.scope !== "future-messages");
  return [...future, ...rest].map((o) => ({
    id: o.id,
    label: o.label,
    onClick: () => void o.onClick().catch(onError),
    disabled: o.disabled === true,
    style: o.destructive ? "destructive" : o.scope === "this-message" ? "accent" : "neutral",
  }));
}

export type UndoResult =
  | { status: "ok" }
  | { status: "no-undo"; reason: string }
  | { status: "conflict"; reason: string }
  | { status: "missing-handler"; handler: RefinementHandlerName };

export interface UndoState {
  customRules: readonly CustomRule[];
  settings: Partial<InterfaceSettings>;
}

const VALUE_INVERSES: Record<string, RefinementHandlerName> = {
  "add-email-to-allowlist": "removeFromAllowlist",
  "add-domain-to-allowlist": "removeFromAllowlist",
  "remove-email-from-allowlist": "addToAllowlist",
  "remove-domain-from-allowlist": "addToAllowlist",
  "add-email-to-blocklist": "removeFromBlockedSenders",
  "add-domain-to-blocklist": "removeFromBlockedSenders",
  "add-email-to-blocklist-override-domain-allow": "removeFromBlockedSenders",
  "remove-email-from-blocklist": "addToBlockedSenders",
  "remove-domain-from-blocklist": "addToBlockedSenders",
  "move-email-block-to-allowlist": "moveAllowlistToBlocked",
  "move-email-allowlist-to-block": "moveBlockedToAllowlist",
  "add-to-unsub-protection": "removeFromUnsubscribeProtection",
  "remove-from-unsub-protection": "addToUnsubscribeProtection",
};

const PLAIN_INVERSES: Record<string, RefinementHandlerName> = {
  "disable-spamhaus": "enableSpamhaus",
  "disable-mrnmw": "enableMarkAsReadNoMatterWhat",
  "disable-auto-unsub-global": "enableAutoUnsubscribeGlobal",
  "mark-as-unread": "markAsRead",
};

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Never throws: a refusal, and a failing inverse, come back as a result.
export async function undoRefinement(applied: AppliedRefinement, handlers: RefinementHandlers, current: UndoState): Promise<UndoResult> {
  const call = async (name: RefinementHandlerName, ...args: unknown[]): Promise<UndoResult> => {
    const fn = handlers[name] as ((...a: unknown[]) => Fx) | undefined;
    if (typeof fn !== "function") return { status: "missing-handler", handler: name };
    try {
      await fn(...args);
    } catch (e) {
      return { status: "no-undo", reason: errorText(e) };
    }
    return { status: "ok" };
  };
  const id = applied.refinementId;
  const target = applied.target ?? {};
  switch (applied.undoClass) {
    case "none":
      return { status: "no-undo", reason: "This refinement has no undo." };
    case "trivial": {
      const valueInverse = VALUE_INVERSES[id];
      if (valueInverse) {
        if (!target.value) return { status: "no-undo", reason: "missing target value" };
        return call(valueInverse, target.value);
      }
      const plain = PLAIN_INVERSES[id];
      if (plain) return call(plain);
      if (id === "disable-auto-unsub-account") {
        if (!target.accountId) return { status: "no-undo", reason: "missing accountId" };
        return call("enableAutoUnsubscribeAccount", target.accountId);
      }
      if (id === "disable-this-rule") {
        if (!target.ruleId || !target.ruleKind) return { status: "no-undo", reason: "missing rule target" };
        return call("enableThisRule", target.ruleId, target.ruleKind);
      }
      return { status: "no-undo", reason: `no trivial inverse defined for ${id}` };
    }
    case "snapshot": {
      const snap = applied.snapshot;
      if (!snap) return { status: "no-undo", reason: "snapshot missing on record" };
      if (id === "delete-this-rule") {
        const prior = snap.prior as CustomRule | null | undefined;
        if (!prior || typeof prior !== "object") return { status: "no-undo", reason: "snapshot has no prior rule" };
        const ruleId = prior.id ?? (snap.expectedCurrent as { id?: string } | null)?.id ?? target.ruleId;
        if (current.customRules.some((r) => r.id === ruleId))
          return { status: "conflict", reason: "A rule with this id already exists. Cannot safely undo the delete." };
        return call("recreateCustomRule", prior);
      }
      if (id === "change-post-unsub-action") {
        const now = JSON.stringify(current.settings.postUnsubscribeAction ?? null);
        const expected = JSON.stringify(snap.expectedCurrent ?? null);
        if (now !== expected)
          return { status: "conflict", reason: "Post-unsubscribe action has been changed since this refinement was applied." };
        return call("setPostUnsubscribeAction", snap.prior ?? null);
      }
      return { status: "no-undo", reason: `no snapshot restore defined for ${id}` };
    }
    default:
      return { status: "no-undo", reason: "unknown undoClass" };
  }
}

// The text a screen shows for a refused undo.
export function undoRefusalText(result: Exclude<UndoResult, { status: "ok" }>): string {
  if (result.status === "missing-handler") return `Cannot undo: missing handler (${result.handler}).`;
  return `Cannot undo: ${result.reason}`;
}
