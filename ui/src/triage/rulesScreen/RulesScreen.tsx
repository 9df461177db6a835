// The Rules screen: catalog rules, custom rules, rule packs, mark-as-read
// settings and the block-list look-up, every change saved at once; and the
// rules file's export and import.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ModalFrame, SearchField, ToggleSwitch } from "../../shared/primitives";
import { pictures } from "../../shared/pictures";
import type { Account } from "../../shared/types";
import { trackProductEvent } from "../../analytics/productAnalytics";
import type { InterfaceSettings, ModelSettings } from "../settings/settings";
import {
  actionLabel,
  applyRuleOverrides,
  computeStack,
  DEFAULT_RULE_THRESHOLD,
  movePack,
  removeOverride,
  removePack,
  ruleActions,
  ruleCatalog,
  rulePackCatalog,
  setOverride,
  type CatalogRule,
  type CustomRule,
  type ListEntry,
  type RuleOverride,
  type RuleOverrides,
} from "../rules/rules";
import { fallbackTitle, generateRuleTitle } from "../customRules/modelPasses";
import { withDescription } from "../customRules/upkeep";
import { useGrowingList } from "../../shared/useGrowingList";
import { checkRulesFileSize, exportRulesFile, importRulesFile, RULES_FILE_NAME } from "../rulesFile/rulesFile";
import {
  applyPack,
  catalogSearchText,
  catalogSection,
  customSearchText,
  defaultFolderFor,
  labelsSupported,
  needsFolder,
  overridesWithoutPack,
  packHasUserOverrides,
  strengthFromThreshold,
  type RuleSection,
} from "./rulesScreenLogic";
import { ActionButtons, FolderField, MarkAsReadButton, StrengthSlider } from "./RuleControls";

export interface RulesScreenProps {
  baseRules: CatalogRule[];
  onSaveRules: (rules: CatalogRule[]) => void;
  appliedPackIds: string[];
  onSaveAppliedPackIds: (ids: string[]) => void;
  ruleOverrides: RuleOverrides;
  onSaveRuleOverrides: (o: RuleOverrides) => void;
  customRules: CustomRule[];
  onSaveCustomRules: (rules: CustomRule[]) => void;
  allowlist: ListEntry[];
  onSaveAllowlist: (l: ListEntry[]) => void;
  blockedSenders: ListEntry[];
  onSaveBlockedSenders: (l: ListEntry[]) => void;
  settings: InterfaceSettings;
  onSaveSettings: (s: InterfaceSettings) => void;
  modelSettings: ModelSettings;
  accounts: Account[];
}

type Tab = "rules" | "packs" | "read" | "community";
const TABS: { id: Tab; label: string }[] = [
  { id: "rules", label: "Rules" },
  { id: "packs", label: "Rule Packs" },
  { id: "read", label: "Mark as Read" },
  { id: "community", label: "Reputation Shield" },
];

const sectionInfo: Record<RuleSection, { title: string; text: string }> = {
  system: {
    title: "System",
    text: "Tune the built-in rules that filter common email categories and choose what happens to matched messages.",
  },
  advanced: {
    title: "Advanced",
    text: "More specific detectors for recruiter outreach, conference spam, affiliate marketing, and AI-generated emails.",
  },
  custom: { title: "Custom", text: "Create your own plain-English rules for emails that need more specific handling." },
};

const actionPhrase = (action: string, folder?: string) => {
  switch (action) {
    case "archive":
      return "archives it";
    case "trash":
      return "moves it to trash";
    case "move_to_folder":
      return folder ? `moves it to a folder called ${folder}` : "moves it to a folder";
    case "quarantine":
      return "quarantines it";
    case "label":
      return folder ? `applies a label called ${folder}` : "applies a label";
    default:
      return action;
  }
};

function describeUserOverride(o: RuleOverride): string {
  const parts: string[] = [];
  if (o.enabled !== undefined) parts.push(o.enabled ? "enabled" : "disabled");
  if (o.threshold !== undefined) parts.push(`filters at ${strengthFromThreshold(o.threshold)}%`);
  if (o.action !== undefined) parts.push(actionPhrase(String(o.action)));
  if (o.folder !== undefined) parts.push(`folder "${o.folder}"`);
  if (o.markAsRead !== undefined) parts.push(o.markAsRead ? "mark as read" : "leave unread");
  return parts.join(", ");
}

interface CreateForm {
  description: string;
  action: string;
  folder: string;
  markAsRead?: boolean;
  threshold: number;
}
const emptyForm: CreateForm = { description: "", action: "archive", folder: "", threshold: 70 };

const isTyping = (el: Element | null) =>
  !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || (el as HTMLElement).isContentEditable);

export function RulesScreen(props: RulesScreenProps) {
  const { baseRules, appliedPackIds, ruleOverrides, settings, accounts, modelSettings } = props;
  const [tab, setTab] = useState<Tab>("rules");
  const [search, setSearch] = useState("");
  const [packSearch, setPackSearch] = useState("");
  const [categories, setCategories] = useState<Set<RuleSection>>(new Set());
  const [actions, setActions] = useState<Set<string>>(new Set());
  const [own, setOwn] = useState<CustomRule[]>(() => props.customRules.filter((r) => !r.sourcePackId));
  const [generating, setGenerating] = useState<string | null>(null);
  const [form, setForm] = useState<CreateForm | null>(null);
  const [saveStatus, setSaveStatus] = useState<"idle" | "saving" | "saved">("idle");
  const [error, setError] = useState<string | null>(null);
  const [exported, setExported] = useState(false);
  const [scrollTo, setScrollTo] = useState<string | null>(null);
  const rootRef = useRef<HTMLElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const packSearchRef = useRef<HTMLInputElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const statusTimers = useRef<ReturnType<typeof setTimeout>[]>([]);

  const labels = labelsSupported(accounts);
  const globalRead = settings.markAsReadByDefault === true;
  const stack = useMemo(() => computeStack(baseRules, appliedPackIds), [baseRules, appliedPackIds]);
  const rules = useMemo(() => applyRuleOverrides(stack.effectiveRules, ruleOverrides), [stack.effectiveRules, ruleOverrides]);
  const derived = stack.derivedCustomRules;

  // Take over custom rules the frame sends when they differ from ours.
  const ownRef = useRef(own);
  ownRef.current = own;
  useEffect(() => {
    const incoming = props.customRules.filter((r) => !r.sourcePackId);
    if (JSON.stringify(incoming) !== JSON.stringify(ownRef.current)) setOwn(incoming);
  }, [props.customRules]);

  const markSaved = useCallback(() => {
    statusTimers.current.forEach(clearTimeout);
    setSaveStatus("saving");
    statusTimers.current = [setTimeout(() => setSaveStatus("saved"), 300), setTimeout(() => setSaveStatus("idle"), 2000)];
  }, []);
  useEffect(() => () => statusTimers.current.forEach(clearTimeout), []);

  const saveOwn = (next: CustomRule[]) => {
    setOwn(next);
    props.onSaveCustomRules(next);
    markSaved();
  };
  const saveSettings = (next: InterfaceSettings) => {
    props.onSaveSettings(next);
    markSaved();
  };
  const saveOverrides = (next: RuleOverrides) => props.onSaveRuleOverrides(next);

  // Keys: tabs by number, tab cycling, and typing into the search.
  const tabRef = useRef(tab);
  tabRef.current = tab;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!rootRef.current || rootRef.current.closest("[hidden]") || e.altKey) return;
      if (document.querySelector("[role=dialog]")) return;
      const mod = e.ctrlKey || e.metaKey;
      if (mod && !e.shiftKey && /^[1-4]$/.test(e.key)) {
        e.preventDefault();
        setTab(TABS[Number(e.key) - 1].id);
        return;
      }
      if (mod && e.shiftKey && (e.code === "BracketRight" || e.code === "BracketLeft" || e.key === "]" || e.key === "[" || e.key === "}" || e.key === "{")) {
        e.preventDefault();
        const step = e.code === "BracketRight" || e.key === "]" || e.key === "}" ? 1 : -1;
        const i = TABS.findIndex((t) => t.id === tabRef.current);
        setTab(TABS[(i + step + TABS.length) % TABS.length].id);
        return;
      }
      if (mod || e.key.length !== 1 || isTyping(document.activeElement)) return;
      if (tabRef.current === "rules") {
        e.preventDefault();
        setSearch((s) => s + e.key);
        searchRef.current?.focus();
      } else if (tabRef.current === "packs") {
        e.preventDefault();
        setPackSearch((s) => s + e.key);
        packSearchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (!scrollTo) return;
    document.getElementById(`rule-card-${scrollTo}`)?.scrollIntoView?.({ block: "center" });
    setScrollTo(null);
  }, [scrollTo, own]);

  // --- Rule filtering ---------------------------------------------------------
  const q = search.trim().toLowerCase();
  const customAll = [...derived, ...own];
  const sectionOf = (r: CatalogRule | CustomRule): RuleSection => ("category" in r && typeof r.category === "string" && !("description" in r) ? catalogSection(r as CatalogRule) : "custom");
  const matchesSearch = (r: CatalogRule | CustomRule) =>
    !q || (sectionOf(r) === "custom" ? customSearchText(r as CustomRule, globalRead) : catalogSearchText(r as CatalogRule)).includes(q);
  const inCategory = (r: CatalogRule | CustomRule) => categories.size === 0 || categories.has(sectionOf(r));
  const hasAction = (r: CatalogRule | CustomRule) => actions.size === 0 || actions.has(String(r.action));
  const everything: (CatalogRule | CustomRule)[] = [...rules, ...customAll];
  const shown = everything.filter((r) => inCategory(r) && matchesSearch(r) && hasAction(r));
  const filtersActive = q !== "" || categories.size > 0 || actions.size > 0;
  // Drawn in the order of the sections, a slice at a time.
  const shownSet = new Set(shown);
  const sys = rules.filter((r) => catalogSection(r) === "system" && shownSet.has(r));
  const adv = rules.filter((r) => catalogSection(r) === "advanced" && shownSet.has(r));
  const der = derived.filter((r) => shownSet.has(r));
  const mine = own.filter((r) => shownSet.has(r));
  const drawnSet = new Set<CatalogRule | CustomRule>(useGrowingList([...sys, ...adv, ...der, ...mine], (r) => `${sectionOf(r)}:${r.id}`));
  const drawn = <T extends CatalogRule | CustomRule>(list: T[]) => (drawnSet.size === shown.length ? list : list.filter((r) => drawnSet.has(r)));
  const clearFilters = () => {
    setSearch("");
    setCategories(new Set());
    setActions(new Set());
  };
  const countIn = (section: RuleSection) =>
    section === "custom" ? customAll.filter((r) => r.enabled).length : rules.filter((r) => catalogSection(r) === section).length;
  const countInFiltered = (section: RuleSection) =>
    everything.filter((r) => sectionOf(r) === section && (section !== "custom" || r.enabled) && matchesSearch(r) && hasAction(r)).length;
  const actionCount = (a: string) => everything.filter((r) => inCategory(r) && String(r.action) === a).length;
  const actionCountFiltered = (a: string) => everything.filter((r) => inCategory(r) && String(r.action) === a && matchesSearch(r)).length;

  const toggleIn = <T,>(set: Set<T>, v: T) => {
    const next = new Set(set);
    if (next.has(v)) next.delete(v);
    else next.add(v);
    return next;
  };

  // --- Catalog rule edits -----------------------------------------------------
  const changeCatalog = (rule: CatalogRule, fields: RuleOverride) => saveOverrides(setOverride(ruleOverrides, rule.id, fields));
  const catalogFolder = (id: string) => ruleCatalog.find((r) => r.id === id)?.folder;
  const changeCatalogAction = (rule: CatalogRule, action: string) => {
    const folder = needsFolder(action) ? rule.folder || defaultFolderFor(catalogFolder(rule.id)) : undefined;
    changeCatalog(rule, { action, folder });
    trackProductEvent("rule_updated", { section: "system", action });
  };

  // --- Custom rule edits ------------------------------------------------------
  const updateOwn = (id: string, change: (r: CustomRule) => CustomRule) => saveOwn(ownRef.current.map((r) => (r.id === id ? change(r) : r)));
  const regenerateTitle = async (rule: CustomRule) => {
    setGenerating(rule.id);
    let title: string;
    try {
      title = await generateRuleTitle(modelSettings, rule.description, actionLabel(String(rule.action)));
    } catch (e) {
      console.error("rule title generation failed:", e);
      title = fallbackTitle(rule.description);
    }
    setGenerating((g) => (g === rule.id ? null : g));
    updateOwn(rule.id, (r) => ({ ...r, title }));
    return title;
  };
  const changeCustomAction = (rule: CustomRule, action: string) => {
    const next: CustomRule = { ...rule, action };
    if (needsFolder(action)) next.folder = rule.folder || "Tandrel";
    else delete next.folder;
    updateOwn(rule.id, () => next);
    void regenerateTitle(next);
    trackProductEvent("rule_updated", { section: "custom", action });
  };
  const deleteCustom = (rule: CustomRule) => {
    saveOwn(ownRef.current.filter((r) => r.id !== rule.id));
    trackProductEvent("rule_deleted", { section: "custom" });
  };

  const addRule = async () => {
    if (!form) return;
    const f = form;
    setForm(null);
    setTab("rules");
    setCategories(new Set());
    const description = f.description.trim();
    const id = `custom_${Date.now()}`;
    setGenerating(id);
    let title: string;
    try {
      title = await generateRuleTitle(modelSettings, description, actionLabel(f.action));
    } catch (e) {
      console.error("rule title generation failed:", e);
      title = fallbackTitle(description);
    }
    setGenerating((g) => (g === id ? null : g));
    const rule: CustomRule = {
      id,
      title,
      description,
      action: f.action,
      ...(needsFolder(f.action) ? { folder: f.folder.trim() } : {}),
      enabled: true,
      threshold: f.threshold,
      ...(f.markAsRead !== undefined ? { markAsRead: f.markAsRead } : {}),
    };
    saveOwn([...ownRef.current, rule]);
    setScrollTo(id);
    trackProductEvent("rule_created", { section: "custom", rule_action: f.action });
  };

  // --- Packs -----------------------------------------------------------------
  const packEvent = (change: string) => trackProductEvent("rule_updated", { section: "pack", change });
  const doApplyPack = (id: string) => {
    const next = applyPack(baseRules, ruleOverrides, appliedPackIds, id);
    if (next.overrides !== ruleOverrides) saveOverrides(next.overrides);
    props.onSaveAppliedPackIds(next.packIds);
    packEvent("applied");
  };
  const doRemovePack = (id: string) => {
    props.onSaveAppliedPackIds(removePack(appliedPackIds, id));
    packEvent("removed");
  };
  const doResetPack = (id: string) => {
    saveOverrides(overridesWithoutPack(baseRules, ruleOverrides, id));
    packEvent("reset");
  };
  const doMovePack = (id: string, dir: "up" | "down") => {
    props.onSaveAppliedPackIds(movePack(appliedPackIds, id, dir));
    packEvent(`moved_${dir}`);
  };

  // --- Export and import -----------------------------------------------------
  const doExport = () => {
    exportRulesFile({
      rules: baseRules,
      customRules: own,
      appliedPackIds,
      ruleOverrides,
      settings,
      allowlist: props.allowlist,
      blockedDomains: props.blockedSenders,
    });
    setExported(true);
  };
  const doImport = async (file: File | undefined) => {
    if (fileRef.current) fileRef.current.value = "";
    if (!file) return;
    try {
      checkRulesFileSize(file.size);
      const r = importRulesFile(await file.text());
      setError(null);
      props.onSaveRules(r.rules);
      saveOwn(r.customRules.filter((c) => !c.sourcePackId));
      props.onSaveAppliedPackIds(r.appliedPackIds);
      saveOverrides(r.ruleOverrides);
      if (r.settings) saveSettings(r.settings);
      if (r.allowlist) props.onSaveAllowlist(r.allowlist);
      if (r.blockedDomains) props.onSaveBlockedSenders(r.blockedDomains);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  // --- Rendering -------------------------------------------------------------
  const catalogCard = (rule: CatalogRule) => {
    const o = ruleOverrides[rule.id];
    const winner = rule.packState?.winningPackId;
    const winnerName = winner ? rulePackCatalog.find((p) => p.id === winner)?.name ?? winner : null;
    const userChanged = !!o && Object.keys(o).some((k) => k !== "markAsRead");
    return (
      <article key={rule.id} id={`rule-card-${rule.id}`} className="card rule-card" aria-label={rule.label}>
        <header className="rule-card__header">
          <div>
            <h4 className="rule-card__title">{rule.label}</h4>
            <div className="muted">
              {rule.category.replace(/_/g, " ")} · {strengthFromThreshold(rule.threshold)}% filter strength
            </div>
          </div>
          <ToggleSwitch
            enabled={rule.enabled}
            saving={false}
            label={`${rule.label} rule`}
            onText="On"
            offText="Off"
            onToggle={() => changeCatalog(rule, { enabled: !rule.enabled })}
          />
        </header>
        <StrengthSlider threshold={rule.threshold} disabled={!rule.enabled} onChange={(threshold) => changeCatalog(rule, { threshold })} />
        <div className="rule-card__row">
          <ActionButtons value={String(rule.action)} labels={labels} onChange={(a) => changeCatalogAction(rule, a)} />
          <MarkAsReadButton value={rule.markAsRead} globalOn={globalRead} onChange={(markAsRead) => changeCatalog(rule, { markAsRead })} />
        </div>
        <FolderField
          action={String(rule.action)}
          value={rule.folder ?? ""}
          onChange={(folder) => changeCatalog(rule, { folder })}
          onBlur={() => {
            if (!(rule.folder ?? "").trim()) changeCatalog(rule, { folder: defaultFolderFor(catalogFolder(rule.id)) });
          }}
        />
        {winnerName && (
          <div className="rule-card__pack">
            <span className="muted">Set by</span>{" "}
            <button type="button" className="link-button" aria-label={`Open Packs tab to view ${winnerName} details`} onClick={() => setTab("packs")}>
              {winnerName}
            </button>
            {userChanged && (
              <>
                {" "}
                <span className="chip chip--warning">Modified by you</span>
                <button type="button" className="button button--small" onClick={() => saveOverrides(removeOverride(ruleOverrides, rule.id))}>
                  Reset
                </button>
              </>
            )}
          </div>
        )}
      </article>
    );
  };

  const customCard = (rule: CustomRule) => {
    const threshold = rule.threshold ?? DEFAULT_RULE_THRESHOLD;
    return (
      <article key={rule.id} id={`rule-card-${rule.id}`} className="card rule-card" aria-label={rule.title || fallbackTitle(rule.description)}>
        <header className="rule-card__header">
          <div>
            <h4 className="rule-card__title">{rule.title || fallbackTitle(rule.description)}</h4>
            <div className="muted">Custom rule · {strengthFromThreshold(threshold)}% filter strength</div>
            {generating === rule.id && <div className="muted">Generating title…</div>}
          </div>
          <span className="rule-card__header-actions">
            <ToggleSwitch
              enabled={rule.enabled}
              saving={false}
              label={`${rule.title || "Custom"} rule`}
              onText="On"
              offText="Off"
              onToggle={() => updateOwn(rule.id, (r) => ({ ...r, enabled: !r.enabled }))}
            />
            <button type="button" className="button button--ghost button--small" title="Delete rule" aria-label="Delete rule" onClick={() => deleteCustom(rule)}>
              ✕
            </button>
          </span>
        </header>
        <textarea
          className="rule-card__description"
          aria-label="Rule description"
          rows={2}
          value={rule.description}
          onChange={(e) => updateOwn(rule.id, (r) => withDescription(r, e.target.value))}
          onBlur={() => {
            const current = ownRef.current.find((r) => r.id === rule.id);
            if (current && current.description.trim()) void regenerateTitle(current);
          }}
        />
        <StrengthSlider custom threshold={threshold} disabled={!rule.enabled} onChange={(t) => updateOwn(rule.id, (r) => ({ ...r, threshold: t }))} />
        <div className="rule-card__row">
          <ActionButtons value={String(rule.action)} labels={labels} onChange={(a) => changeCustomAction(rule, a)} />
          <MarkAsReadButton
            value={rule.markAsRead}
            globalOn={globalRead}
            onChange={(v) =>
              updateOwn(rule.id, (r) => {
                const next = { ...r };
                if (v === undefined) delete next.markAsRead;
                else next.markAsRead = v;
                return next;
              })
            }
          />
        </div>
        <FolderField
          action={String(rule.action)}
          value={rule.folder ?? ""}
          onChange={(folder) => updateOwn(rule.id, (r) => ({ ...r, folder }))}
          onBlur={() => {
            const current = ownRef.current.find((r) => r.id === rule.id);
            if (current && !(current.folder ?? "").trim()) updateOwn(rule.id, (r) => ({ ...r, folder: "Tandrel" }));
          }}
        />
      </article>
    );
  };

  const derivedCard = (rule: CustomRule) => (
    <article key={rule.id} className="card rule-card rule-card--derived" aria-label={rule.title || fallbackTitle(rule.description)}>
      <h4 className="rule-card__title">{rule.title || fallbackTitle(rule.description)}</h4>
      <div className="muted">
        From pack: {rule.sourcePackName ?? rule.sourcePackId} · {strengthFromThreshold(rule.threshold ?? DEFAULT_RULE_THRESHOLD)}% filter strength
      </div>
      <span className={`chip action-badge action-badge--${rule.action}`}>{actionLabel(String(rule.action))}</span>
      <p>{rule.description}</p>
      {needsFolder(String(rule.action)) && <div className="muted">{rule.action === "label" ? `Label: ${rule.folder}` : `Folder: ${rule.folder}`}</div>}
    </article>
  );

  const section = (id: RuleSection, body: ReactNode) => (
    <section key={id} className="rules-section" aria-label={sectionInfo[id].title}>
      <h3>{sectionInfo[id].title}</h3>
      <p className="muted">{sectionInfo[id].text}</p>
      {body}
    </section>
  );

  const rulesTab = () => {
    const showSection = (s: RuleSection) => categories.size === 0 || categories.has(s);
    const catChips: [RuleSection, string][] = [
      ["system", "System"],
      ["advanced", "Advanced"],
      ["custom", "Custom"],
    ];
    const countsFiltered = q !== "" || actions.size > 0;
    return (
      <>
        <div className="rules-filters">
          <div className="field__row">
            <SearchField
              inputRef={searchRef}
              label="Search rules"
              placeholder="Search label, category, action, folder, threshold, or status"
              value={search}
              onChange={setSearch}
              clearClassName="button button--ghost button--small"
            />
          </div>
          <div className="muted">
            {shown.length} of {everything.length} rules shown
            {filtersActive && (
              <>
                {" "}
                <button type="button" className="link-button" onClick={clearFilters}>
                  Clear all filters
                </button>
              </>
            )}
          </div>
          <div className="chip-row" role="group" aria-label="By Category">
            <span>By Category:</span>
            {catChips.map(([id, label]) => (
              <button key={id} type="button" className={`chip${categories.has(id) ? " chip--selected" : ""}`} aria-pressed={categories.has(id)} onClick={() => setCategories((s) => toggleIn(s, id))}>
                {label} ({countsFiltered ? `${countInFiltered(id)} of ${countIn(id)}` : countIn(id)})
              </button>
            ))}
            {categories.size > 0 && (
              <button type="button" className="link-button" onClick={() => setCategories(new Set())}>
                Clear
              </button>
            )}
          </div>
          <div className="chip-row" role="group" aria-label="By Action">
            <span>By Action:</span>
            {ruleActions
              .filter((a) => a !== "label" || labels)
              .map((a) => (
                <button key={a} type="button" className={`chip${actions.has(a) ? " chip--selected" : ""}`} aria-pressed={actions.has(a)} onClick={() => setActions((s) => toggleIn(s, a))}>
                  {actionLabel(a)} ({q !== "" || actions.size > 0 ? `${actionCountFiltered(a)} of ${actionCount(a)}` : actionCount(a)})
                </button>
              ))}
            {actions.size > 0 && (
              <button type="button" className="link-button" onClick={() => setActions(new Set())}>
                Clear
              </button>
            )}
          </div>
        </div>
        {filtersActive && shown.length === 0 ? (
          <div className="rules-empty">
            <strong>No rules match your filters</strong>
            <p className="muted">Try adjusting your search or clearing the active filters</p>
            <button type="button" className="button" onClick={clearFilters}>
              Clear all filters
            </button>
          </div>
        ) : (
          <>
            {showSection("system") && (!filtersActive || sys.length > 0) && section("system", drawn(sys).map(catalogCard))}
            {showSection("advanced") && (!filtersActive || adv.length > 0) && section("advanced", drawn(adv).map(catalogCard))}
            {showSection("custom") &&
              (!filtersActive || der.length + mine.length > 0) &&
              section(
                "custom",
                der.length + mine.length === 0 ? (
                  <p className="muted">No custom rules yet. Add one above.</p>
                ) : (
                  <>
                    {der.length > 0 && (
                      <>
                        <h4>From active packs</h4>
                        {drawn(der).map(derivedCard)}
                      </>
                    )}
                    {der.length > 0 && mine.length > 0 && <h4>Your rules</h4>}
                    {drawn(mine).map(customCard)}
                  </>
                ),
              )}
          </>
        )}
      </>
    );
  };

  const packsTab = () => {
    const pq = packSearch.trim().toLowerCase();
    const summaries = stack.packSummaries;
    const visible = rulePackCatalog.filter((p) => !pq || [p.name, p.description, p.audience].some((t) => t.toLowerCase().includes(pq)));
    const nameOf = (id?: string) => (id ? rulePackCatalog.find((p) => p.id === id)?.name ?? id : "");
    const stateText: Record<string, string> = { applied: "applied", conflicted: "partially overridden", overridden: "overridden by higher pack", inactive: "inactive" };
    return (
      <div className="packs-layout">
        <div className="packs-main">
          <div className="field__row">
            <input
              ref={packSearchRef}
              type="search"
              aria-label="Search rule packs"
              placeholder="Search pack name, description, or audience..."
              value={packSearch}
              onChange={(e) => setPackSearch(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") setPackSearch("");
              }}
            />
          </div>
          <div className="muted">
            {visible.length} of {rulePackCatalog.length} packs shown{" "}
            {pq && (
              <button type="button" className="link-button" onClick={() => setPackSearch("")}>
                Clear all filters
              </button>
            )}
          </div>
          <h3>Rule Packs</h3>
          <p className="muted">
            Rule packs are built-in presets for system rules. The pack at the top of your stack has the highest priority; when two packs
            conflict, the higher one wins. Move packs up to give them final say.
          </p>
          {visible.length === 0 && <p className="muted">{rulePackCatalog.length === 0 ? "No rule packs yet." : `No matches for "${packSearch}"`}</p>}
          {visible.map((pack) => {
            const summary = summaries.find((s) => s.id === pack.id);
            const state = summary?.state ?? "inactive";
            const active = appliedPackIds.includes(pack.id);
            const tint = state === "applied" ? "green" : state === "inactive" ? "plain" : "amber";
            return (
              <article key={pack.id} className={`card pack-card pack-card--${tint}`} aria-label={pack.name}>
                <header className="rule-card__header">
                  <h4 className="rule-card__title">{pack.name}</h4>
                  <span className={`chip pack-state pack-state--${state}`}>{stateText[state]}</span>
                </header>
                <p>{pack.description}</p>
                <p className="muted">
                  <em>{pack.audience}</em>
                </p>
                {active && (
                  <>
                    <h5>Built-in rules</h5>
                    {pack.ruleOverrides.length === 0 ? (
                      <p className="muted">This pack does not configure any built-in rules.</p>
                    ) : (
                      <ul>
                        {pack.ruleOverrides.map((po) => {
                          const rule = baseRules.find((r) => r.category === po.category);
                          const cat = summary?.categories.find((c) => c.category === po.category);
                          const userO = rule ? ruleOverrides[rule.id] : undefined;
                          const folder = rule ? catalogFolder(rule.id) ?? po.folder : po.folder;
                          const parts = [`filters at ${strengthFromThreshold(po.threshold)}%`, actionPhrase(po.action, po.folder ?? folder)];
                          return (
                            <li key={po.category}>
                              {rule?.label ?? po.category}: {parts.join(" and ")}
                              {cat?.status === "overridden" && <span className="chip chip--warning">overridden by {nameOf(cat.overriddenBy)}</span>}
                              {userO && Object.keys(userO).length > 0 && <span className="muted"> modified by you: {describeUserOverride(userO)}</span>}
                            </li>
                          );
                        })}
                      </ul>
                    )}
                    {(pack.customRules?.length ?? 0) > 0 && (
                      <>
                        <h5>Pack custom rules</h5>
                        <ul>
                          {summary?.customRules.map((c) => (
                            <li key={c.signature}>
                              {c.description}
                              {c.status === "overridden" && `, overridden by ${nameOf(c.overriddenBy)}`}
                            </li>
                          ))}
                        </ul>
                      </>
                    )}
                  </>
                )}
                <div className="pack-card__actions">
                  {active ? (
                    <>
                      <button type="button" className="button button--small" onClick={() => doRemovePack(pack.id)}>
                        Deactivate
                      </button>
                      {packHasUserOverrides(baseRules, ruleOverrides, pack.id) && (
                        <button type="button" className="button button--small" onClick={() => doResetPack(pack.id)}>
                          Reset to Defaults
                        </button>
                      )}
                    </>
                  ) : (
                    <button type="button" className="button button--primary button--small" onClick={() => doApplyPack(pack.id)}>
                      Apply
                    </button>
                  )}
                </div>
              </article>
            );
          })}
        </div>
        <aside className="card packs-stack" aria-label="Active stack">
          <h4>Active stack</h4>
          <div className="muted">{appliedPackIds.length} active</div>
          {appliedPackIds.length === 0 ? (
            <p className="muted">No packs active yet.</p>
          ) : (
            <>
              <div className="muted">Highest Precedence</div>
              <ol className="packs-stack__list">
                {appliedPackIds.map((id, i) => (
                  <li key={id}>
                    <span>
                      {i + 1}. {nameOf(id)}
                    </span>
                    <button type="button" className="button button--small" aria-label={`Move ${nameOf(id)} up`} disabled={i === 0} onClick={() => doMovePack(id, "up")}>
                      ↑
                    </button>
                    <button type="button" className="button button--small" aria-label={`Move ${nameOf(id)} down`} disabled={i === appliedPackIds.length - 1} onClick={() => doMovePack(id, "down")}>
                      ↓
                    </button>
                    <button type="button" className="button button--small" aria-label={`Remove ${nameOf(id)}`} onClick={() => doRemovePack(id)}>
                      ✕
                    </button>
                  </li>
                ))}
              </ol>
              <div className="muted">Lowest Precedence</div>
            </>
          )}
        </aside>
      </div>
    );
  };

  const switchCard = (title: string, description: ReactNode, key: keyof InterfaceSettings, extra?: ReactNode) => (
    <article className="card switch-card" aria-label={title}>
      <header className="rule-card__header">
        <h4 className="rule-card__title">{title}</h4>
        <ToggleSwitch enabled={settings[key] === true} saving={false} label={title} onText="On" offText="Off" onToggle={() => saveSettings({ ...settings, [key]: settings[key] !== true })} />
      </header>
      <p className="muted">{description}</p>
      {extra}
    </article>
  );

  const readTab = () => {
    const differing = (r: { markAsRead?: boolean }) => r.markAsRead !== undefined && r.markAsRead !== globalRead;
    // The cards show the rules with the values set on them, which win over the base rules.
    const differs = baseRules.some(differing) || rules.some(differing) || own.some(differing);
    const resetAll = () => {
      const base = baseRules.map((r) => ({ ...r, markAsRead: globalRead }));
      props.onSaveRules(base);
      let overrides = ruleOverrides;
      for (const r of applyRuleOverrides(computeStack(base, appliedPackIds).effectiveRules, ruleOverrides))
        if (differing(r)) overrides = setOverride(overrides, r.id, { markAsRead: globalRead });
      if (overrides !== ruleOverrides) saveOverrides(overrides);
      saveOwn(own.map((r) => ({ ...r, markAsRead: globalRead })));
      markSaved();
      trackProductEvent("rule_updated", { section: "settings", rule_field: "mark_as_read" });
    };
    return (
      <>
        <p className="muted">Control when matched emails are marked as read and whether unread inbox mail should be auto-cleared.</p>
        {switchCard(
          "Mark filtered emails as read",
          "When enabled, emails matched by a rule are marked as read after the action runs.",
          "markAsReadByDefault",
          differs && (
            <div className="switch-card__extra">
              <span>Apply this to every rule:</span>{" "}
              <button type="button" className="button button--small" onClick={resetAll}>
                Reset all rules to this global value
              </button>
            </div>
          ),
        )}
        {switchCard(
          "Mark as read no matter what",
          "When enabled, Tandrel marks every email as read regardless of how it was classified or whether any rule matched. This includes mail already sitting unread when the app starts.",
          "markAsReadNoMatterWhat",
        )}
        {switchCard(
          "Apply Gmail actions to the whole thread",
          "Off by default: every action (archive, trash, move, label, mark as read) targets only the classified message. Turning this on applies the action to the message's entire Gmail thread instead. Since a forged References/In-Reply-To header can thread a fake message into one of your real conversations, this can trash or archive a real thread, including your own sent messages and other people's replies.",
          "gmailApplyActionsToThread",
        )}
      </>
    );
  };

  const shieldTab = () => (
    <>
      <h3>Reputation Shield</h3>
      <p className="muted">
        Sender and domain reputation intelligence. When enabled, sender domains are checked against public threat feeds before any rule
        evaluation happens. Messages from listed domains are immediately trashed.
      </p>
      {switchCard(
        "Spamhaus Domain Block List (DBL)",
        "Checks the sender's domain against the Spamhaus DBL, a community-maintained list of spam-sending, phishing, and malware domains. Listed domains are trashed before classification runs. The free look-up asks your computer's own DNS resolver, which suits personal use. The list refuses look-ups that come through large public resolvers; a message whose domain could not be checked goes on to your other rules.",
        "spamhausEnabled",
        settings.spamhausEnabled === true && (
          <p className="muted switch-card__extra">
            Each incoming message triggers a DNS look-up against the <code>dbl.spamhaus.org</code> zone. Results are cached while Tandrel runs. The
            free Spamhaus DNS is rate-limited and meant for personal or low-volume use.
          </p>
        ),
      )}
    </>
  );

  const formValid = form && form.description.trim() !== "" && (!needsFolder(form.action) || form.folder.trim() !== "");

  return (
    <section ref={rootRef} className="screen rules-screen">
      <header className="rules-screen__header">
        <h1 className="screen__title">Rules</h1>
        <span className="rules-screen__status muted" aria-live="polite">
          {saveStatus === "saving" ? "Auto-saving" : saveStatus === "saved" ? "Auto-saved" : ""}
        </span>
        <span className="rules-screen__actions" style={{ visibility: tab === "rules" ? "visible" : "hidden" }}>
          <button type="button" className="button button--primary" onClick={() => setForm({ ...emptyForm })}>
            + Add Rule
          </button>
          <button type="button" className="button" onClick={() => fileRef.current?.click()}>
            Import
          </button>
          <button type="button" className="button" onClick={doExport}>
            Export
          </button>
          <input ref={fileRef} type="file" accept=".json" hidden aria-label="Rules file" onChange={(e) => void doImport(e.target.files?.[0])} />
        </span>
      </header>
      <div className="tabs" role="tablist" aria-label="Rules sections">
        {TABS.map((t, i) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} className={`tab${tab === t.id ? " tab--active" : ""}`} title={`Ctrl+${i + 1}`} onClick={() => setTab(t.id)}>
            {t.label}
            {t.id === "read" && globalRead && <span aria-label="on"> 🌐</span>}
          </button>
        ))}
      </div>
      <div className="rules-screen__content" role="tabpanel">
        {tab === "rules" && rulesTab()}
        {tab === "packs" && packsTab()}
        {tab === "read" && readTab()}
        {tab === "community" && shieldTab()}
      </div>
      {error && (
        <p className="rules-screen__error" role="alert">
          {error}
        </p>
      )}

      {form && (
        <ModalFrame
          title="Create rule"
          onClose={() => setForm(null)}
          footer={
            <div className="modal-actions">
              <button type="button" className="button" onClick={() => setForm(null)}>
                Cancel
              </button>
              <button type="button" className="button button--primary" disabled={!formValid} onClick={() => void addRule()}>
                Add Rule
              </button>
            </div>
          }
        >
          <textarea
            autoFocus
            aria-label="Rule description"
            rows={3}
            className="rule-card__description"
            placeholder="Archive emails from newsletters@example.com whose subject mentions “digest”"
            value={form.description}
            onChange={(e) => setForm({ ...form, description: e.target.value })}
          />
          <StrengthSlider custom threshold={form.threshold} onChange={(threshold) => setForm((f) => (f ? { ...f, threshold } : f))} />
          <div className="rule-card__row">
            <ActionButtons value={form.action} labels={labels} onChange={(action) => setForm({ ...form, action })} />
            <MarkAsReadButton value={form.markAsRead} globalOn={globalRead} onChange={(markAsRead) => setForm({ ...form, markAsRead })} />
          </div>
          <FolderField action={form.action} value={form.folder} onChange={(folder) => setForm({ ...form, folder })} />
          {needsFolder(form.action) && form.folder.trim() === "" && (
            <p className="muted" role="status">
              {form.action === "label" ? "Enter a label name to add this rule." : "Enter a folder name to add this rule."}
            </p>
          )}
        </ModalFrame>
      )}

      {exported && (
        <ModalFrame
          title="Rules Exported"
          compact
          onClose={() => setExported(false)}
          footer={
            <button type="button" className="button button--primary" onClick={() => setExported(false)}>
              Done
            </button>
          }
        >
          <img src={pictures.stamp} alt="" className="rules-export__picture" />
          <p>Your rules were saved to {RULES_FILE_NAME} in your Downloads folder.</p>
        </ModalFrame>
      )}
    </section>
  );
}
