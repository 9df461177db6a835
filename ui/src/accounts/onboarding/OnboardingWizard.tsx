// Covers the frame until set-up is finished or skipped: accounts, contacts,
// model, filters, then a scan of recent mail and its review. Stored data
// changes only where the user commits a step; finishing puts every account
// in learning mode so nothing is touched before the user goes live.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ConfirmDialog, refocus, useDialogKeys } from "../../shared/primitives";
import { pictures } from "../../shared/pictures";
import { openExternalUrl } from "../../shared/channel";
import { callCore } from "../../shared/core";
import { errorText, logCommandFailure } from "../../shared/commandErrors";
import { emptyContactsState, type Account, type ContactSyncProgress, type ContactsState } from "../../shared/types";
import { hasProductAnalyticsChoice } from "../../analytics/productAnalytics";
import {
  computeStack,
  rulePackCatalog,
  togglePack,
  type CatalogRule,
  type CustomRule,
  type ListEntry,
  type ProtectionEntry,
} from "../../triage/rules/rules";
import {
  defaultInterfaceSettings,
  defaultModelSettings,
  normalizeModelSettings,
  type InterfaceSettings,
  type ModelSettings,
} from "../../triage/settings/settings";
import type { ActivityItem } from "../../triage/pipeline/activity";
import { ModelConfigPanel } from "../../triage/modelScreen/ModelConfigPanel";
import { KeyHelpPanel } from "../../triage/modelScreen/KeyHelpPanel";
import { explainModelError, modelErrorLinkUrl, providerEntry } from "../../triage/modelScreen/modelCatalog";
import { useInboxScan } from "../../unsubscribe/inboxScan/useInboxScan";
import { ScanLauncher } from "../../unsubscribe/inboxScan/ScanLauncher";
import { buildScannedMessage, proposedScanStatus, type ScannedMessage } from "../../unsubscribe/inboxScan/scannedMessage";
import { groupSubscriptionCandidates } from "../../unsubscribe/subscriptionIdentity/grouping";
import { CalibrationReview, type CalibrationCapabilities } from "../calibration/CalibrationReview";
import { emptyDecisions, type CalibrationDecisions } from "../calibration/calibration";
import { AccountsStep } from "./AccountsStep";
import { ContactsStep } from "./ContactsStep";
import { applyReview, keptMessageRefs, previewActivityItems, stepTitles, type Step } from "./wizardLogic";

export interface OnboardingWizardProps {
  accounts: Account[];
  setAccounts?: (update: (list: Account[]) => Account[]) => void;
  modelSettings?: ModelSettings;
  modelConfigValidated?: boolean;
  onSaveModelSettings?: (next: ModelSettings) => Promise<void>;
  settings?: InterfaceSettings;
  onSaveSettings?: (next: InterfaceSettings) => void;
  baseRules?: CatalogRule[];
  onSaveRules?: (next: CatalogRule[]) => void;
  appliedPackIds?: string[];
  onSaveAppliedPackIds?: (next: string[]) => void;
  customRules?: CustomRule[];
  storedCustomRules?: CustomRule[];
  onSaveCustomRules?: (next: CustomRule[]) => void;
  allowlist?: ListEntry[];
  onSaveAllowlist?: (next: ListEntry[]) => void;
  blockedSenders?: ListEntry[];
  onSaveBlockedSenders?: (next: ListEntry[]) => void;
  unsubscribeProtection?: ProtectionEntry[];
  onSaveUnsubscribeProtection?: (next: ProtectionEntry[]) => void;
  unsubscribedSenders?: Set<string>;
  contactsState?: ContactsState;
  contactsSyncing?: boolean;
  contactsSyncProgress?: ContactSyncProgress | null;
  addActivityItems?: (items: ActivityItem[], kept?: ActivityItem[]) => void;
  onComplete: () => void;
  onSkip?: () => void;
  // A rerun can be left (Cancel on the first step, or Escape, which asks
  // first once a step's choices would be lost); the first setup cannot.
  onCancel?: () => void;
  [key: string]: unknown;
}

const coreTiles: [string, string][] = [
  ["cold", "Unsolicited outreach from people or companies you don't know"],
  ["newsletter", "Email newsletters and digests"],
  ["spam", "Clear spam and junk mail"],
  ["marketing", "Promotional and advertising emails"],
];

const usableModel = (m: ModelSettings) => m.provider === "ollama" || m.apiKey.trim() !== "";

export function OnboardingWizard(props: OnboardingWizardProps) {
  // The frame behind the wizard cannot be reached until setup ends.
  const wizardRef = useRef<HTMLDivElement>(null);
  const [step, setStep] = useState<Step>(1);
  const [leaving, setLeaving] = useState(false);
  const onCancel = props.onCancel;
  useDialogKeys(wizardRef, onCancel ? () => (step > 1 ? setLeaving(true) : onCancel()) : null);
  // The first focus is the step's heading, not its first control: on a rerun
  // that is an account's switch, which Enter would turn off.
  useEffect(() => {
    const body = wizardRef.current?.querySelector<HTMLElement>(".wizard__body");
    if (body) refocus(null, body);
  }, []);
  const accounts = props.accounts;
  const settings = props.settings ?? defaultInterfaceSettings;
  const contactsState = props.contactsState ?? emptyContactsState();
  const allowlist = props.allowlist ?? [];
  const blockedSenders = props.blockedSenders ?? [];
  const protection = props.unsubscribeProtection ?? [];
  const storedCustomRules = props.storedCustomRules ?? props.customRules ?? [];

  const [model, setModel] = useState<ModelSettings>(() => normalizeModelSettings(props.modelSettings ?? defaultModelSettings));
  const [rules, setRules] = useState<CatalogRule[]>(() => props.baseRules ?? []);
  const [packIds, setPackIds] = useState<string[]>(() => props.appliedPackIds ?? []);
  const [modelError, setModelError] = useState<string | null>(null);
  const [validating, setValidating] = useState(false);
  const [modelSaved, setModelSaved] = useState(false);
  const [capabilities, setCapabilities] = useState<CalibrationCapabilities>({ hasMatched: false, hasAllowed: false });
  const [decisions, setDecisions] = useState<CalibrationDecisions>(emptyDecisions);
  const [scanning, setScanning] = useState(false);
  const [scanCancelled, setScanCancelled] = useState(false);
  const [scanError, setScanError] = useState<string | null>(null);
  const [scanned, setScanned] = useState<ScannedMessage[] | null>(null);
  const [sampleNote, setSampleNote] = useState<{ covered: number; total: number } | null>(null);
  const [scanDays, setScanDays] = useState(90);
  const [descriptionFolded, setDescriptionFolded] = useState(false);
  const [showAllPacks, setShowAllPacks] = useState(false);
  const [analyticsPending, setAnalyticsPending] = useState(() => !hasProductAnalyticsChoice());
  const [finishing, setFinishing] = useState(false);

  const effectiveRules = useMemo(() => computeStack(rules, packIds).effectiveRules, [rules, packIds]);
  const enabledAccounts = accounts.filter((a) => a.enabled !== false);
  const someEnabled = enabledAccounts.length > 0;
  const userEmails = useMemo(() => accounts.map((a) => a.email.toLowerCase()), [accounts]);
  const labelsSupported = !someEnabled || enabledAccounts.some((a) => a.provider !== "icloud");

  const scan = useInboxScan({
    accounts,
    modelSettings: model,
    rules: effectiveRules,
    customRules: props.customRules ?? storedCustomRules,
    allowlist,
    blockedSenders,
    syncedContacts: contactsState.contacts,
    unsubscribeProtection: protection,
    settings,
  });

  const contactEmails = useMemo(
    () =>
      contactsState.contacts.flatMap((c) => {
        const emails = (c as { emails?: unknown }).emails;
        return Array.isArray(emails) ? emails.map((e) => String(e).toLowerCase()) : [];
      }),
    [contactsState.contacts],
  );

  const stateRef = useRef({ accounts, settings, protection, unsubscribed: props.unsubscribedSenders ?? new Set<string>() });
  stateRef.current = { accounts, settings, protection, unsubscribed: props.unsubscribedSenders ?? new Set<string>() };

  const forgetScan = () => {
    setScanned(null);
    setSampleNote(null);
    setDecisions(emptyDecisions());
    setCapabilities({ hasMatched: false, hasAllowed: false });
    setScanError(null);
  };

  const startScan = useCallback(
    (days: number) => {
      setScanCancelled(false);
      setScanned(null);
      setSampleNote(null);
      setScanError(null);
      setDecisions(emptyDecisions());
      setCapabilities({ hasMatched: false, hasAllowed: false });
      setScanning(true);
      const contacts = new Set(contactEmails);
      void scan.run(days, {
        sample: {
          isPriority: (key) => contacts.has(key),
          onSampled: ({ coveredSenders, totalSenders }) => setSampleNote({ covered: coveredSenders, total: totalSenders }),
        },
        onError: (error) => {
          setScanning(false);
          setScanError(error);
        },
        onComplete: (results) => {
          const { accounts: list, settings: s, protection: p, unsubscribed } = stateRef.current;
          const emails = list.map((a) => a.email.toLowerCase());
          const messages = results.flatMap((r) => {
            if (!r) return [];
            const account = list.find((a) => a.id === r.msg.accountId);
            return [
              buildScannedMessage(r.msg, r.decision, proposedScanStatus(r.msg, r.decision), {
                accountEmails: emails,
                protection: p,
                unsubscribedSenders: unsubscribed,
                markAsReadNoMatterWhat: s.markAsReadNoMatterWhat,
                accountAutoUnsubscribe: account?.autoUnsubscribeEnabled ?? s.autoUnsubscribeByDefault,
              }),
            ];
          });
          setScanned(messages);
          setScanning(false);
          if (groupSubscriptionCandidates(messages, emails).some((c) => c.unsubscribeLinks.length > 0)) setDescriptionFolded(true);
        },
      });
    },
    [scan, contactEmails],
  );

  const cancelScan = () => {
    scan.cancel();
    setScanning(false);
    setScanCancelled(true);
    forgetScan();
  };

  const setLearningModeForAll = async () => {
    await Promise.all(
      accounts.map((a) =>
        callCore("update_account_preferences", {
          id: a.id,
          enabled: a.enabled !== false,
          autoUnsubscribeEnabled: a.autoUnsubscribeEnabled ?? null,
          mode: "learning",
        }).catch((e) => console.error("Failed to set learning mode:", e)),
      ),
    );
  };

  const finish = async () => {
    if (finishing) return;
    setFinishing(true);
    // The review and the previews come from the last completed scan; a scan
    // still running is stopped first.
    const finalDecisions = decisions;
    const finalMessages = scanned ?? [];
    scan.cancel();
    setScanning(false);
    const saves = applyReview(
      finalDecisions,
      {
        settings,
        rules,
        appliedPackIds: packIds,
        allowlist,
        customRules: storedCustomRules,
        blockedSenders,
        unsubscribeProtection: protection,
      },
      Date.now(),
    );
    if (saves.settings) props.onSaveSettings?.(saves.settings);
    if (saves.appliedPackIds) props.onSaveAppliedPackIds?.(saves.appliedPackIds);
    if (saves.rules) props.onSaveRules?.(saves.rules);
    if (saves.allowlist) props.onSaveAllowlist?.(saves.allowlist);
    if (saves.customRules) props.onSaveCustomRules?.(saves.customRules);
    if (saves.blockedSenders) props.onSaveBlockedSenders?.(saves.blockedSenders);
    if (saves.unsubscribeProtection) props.onSaveUnsubscribeProtection?.(saves.unsubscribeProtection);
    const finishedAt = new Date();
    const previews = previewActivityItems(finalMessages, finishedAt, accounts, finalDecisions, props.customRules ?? storedCustomRules);
    const kept = keptMessageRefs(finalMessages, finishedAt, accounts, finalDecisions);
    if (previews.length > 0 || kept.length > 0) props.addActivityItems?.(previews, kept);
    await setLearningModeForAll();
    props.onComplete();
  };

  const skip = async () => {
    await setLearningModeForAll();
    (props.onSkip ?? props.onComplete)();
  };

  const goForward = async () => {
    if (step === 2 && props.contactsSyncing) {
      try {
        await callCore("contacts_cancel_sync");
      } catch (e) {
        console.error("contacts_cancel_sync failed", e);
      }
      setStep(3);
      return;
    }
    if (step === 3) {
      setModelError(null);
      setValidating(true);
      const normalized = normalizeModelSettings(model);
      try {
        if (props.onSaveModelSettings) await props.onSaveModelSettings(normalized);
        setModel(normalized);
        setModelSaved(true);
        setStep(4);
      } catch (e) {
        setModelError(errorText(e));
      } finally {
        setValidating(false);
      }
      return;
    }
    if (step === 4) {
      props.onSaveRules?.(rules);
      props.onSaveAppliedPackIds?.(packIds);
      setStep(5);
      if (someEnabled) startScan(scanDays);
      return;
    }
    if (step === 5) {
      if (capabilities.hasAllowed) setStep(6);
      else await finish();
      return;
    }
    if (step === 6) {
      await finish();
      return;
    }
    setStep((s) => (s + 1) as Step);
  };

  const goBack = () => {
    if (step === 6) setStep(capabilities.hasMatched ? 5 : 4);
    else if (step === 5) {
      cancelScan();
      setStep(4);
    } else if (step > 1) setStep((s) => (s - 1) as Step);
  };

  // A scan with nothing matched but something to suggest goes straight on.
  useEffect(() => {
    if (step === 5 && !scanning && scanned !== null && !capabilities.hasMatched && capabilities.hasAllowed) setStep(6);
  }, [step, scanning, scanned, capabilities]);

  // The stored key arrives from the secret store after start; an untouched
  // working copy follows it.
  const modelTouched = useRef(false);
  useEffect(() => {
    if (!modelTouched.current && props.modelSettings) setModel(normalizeModelSettings(props.modelSettings));
  }, [props.modelSettings]);

  const changeModel = (next: ModelSettings) => {
    modelTouched.current = true;
    setModel(next);
    setModelError(null);
  };

  type ForwardButton = { label: string; primary: boolean; disabled?: boolean; onClick: () => void };
  const forward: ForwardButton[] = (() => {
    if (step === 5) {
      if (scanning) return [{ label: "Scanning…", disabled: true, primary: true, onClick: () => {} }];
      if (scanCancelled) return [{ label: "Skip Scan & Finish Setup", primary: true, onClick: () => void finish() }];
      if (capabilities.hasAllowed) {
        return [
          { label: "Skip and finish setup", primary: false, onClick: () => void finish() },
          { label: "Next: review your inbox", primary: true, onClick: () => void goForward() },
        ];
      }
      return [{ label: "Finish setup", primary: true, onClick: () => void finish() }];
    }
    if (step === 6) return [{ label: "Finish setup", primary: true, onClick: () => void finish() }];
    let label = "Continue →";
    if (step === 2) label = props.contactsSyncing ? "Cancel Sync and Continue →" : contactsState.contacts.length > 0 ? "Continue →" : "Skip for Now →";
    if (validating) label = "Validating…";
    const enabled = !validating && (step === 1 ? someEnabled : step === 3 ? usableModel(model) : true);
    return [{ label, primary: true, disabled: !enabled, onClick: () => void goForward() }];
  })();

  const skipShown = someEnabled && (props.modelConfigValidated === true || modelSaved);
  const explanation = modelError ? explainModelError(model.provider, modelError) : null;

  return (
    <div ref={wizardRef} className="wizard" role="dialog" aria-modal="true" aria-labelledby="wizard-title" tabIndex={-1}>
      <ConfirmDialog
        open={leaving && onCancel !== undefined}
        title="Leave the setup?"
        description="The choices you made in this setup are not kept. Your accounts stay in Learning Mode until you switch them to Live."
        confirmLabel="Leave setup"
        cancelLabel="Keep setting up"
        onConfirm={() => {
          setLeaving(false);
          onCancel?.();
        }}
        onCancel={() => setLeaving(false)}
      />
      <img className="wizard__watermark" src={pictures.imagemark} alt="" aria-hidden="true" />
      <header className="wizard__header">
        <img src={pictures.logoHorizontal} alt="Tandrel" className="wizard__logo" />
        <h1 id="wizard-title" className="visually-hidden">
          Set up Tandrel
        </h1>
        {skipShown && (
          <button type="button" className="link-button wizard__skip" onClick={() => void skip()}>
            Skip this, I know what I'm doing →
          </button>
        )}
      </header>
      <ol className="wizard-progress" aria-label="Setup progress">
        {stepTitles.map((title, i) => {
          const n = i + 1;
          const state = n < step ? "done" : n === step ? "current" : "todo";
          return (
            <li key={title} className={`wizard-progress__step wizard-progress__step--${state}`} aria-current={n === step ? "step" : undefined}>
              <span className="wizard-progress__circle">{state === "done" ? "✓" : n}</span>
              <span className="wizard-progress__title">{title}</span>
            </li>
          );
        })}
      </ol>
      <div className={`wizard__body${step >= 5 ? " wizard__body--fill" : ""}`}>
        {step === 1 && (
          <AccountsStep
            accounts={accounts}
            setAccounts={props.setAccounts}
            analyticsPending={analyticsPending}
            onAnalyticsAnswered={() => setAnalyticsPending(false)}
          />
        )}
        {step === 2 && (
          <ContactsStep
            accounts={accounts}
            contactsState={contactsState}
            contactsSyncing={props.contactsSyncing === true}
            contactsSyncProgress={props.contactsSyncProgress ?? null}
            setAccounts={props.setAccounts}
          />
        )}
        {step === 3 && (
          <section className="wizard-step">
            <h2>Choose an AI model</h2>
            <p>
              Tandrel sends each email's sender, recipients, subject, mailing-list and reply headers, its text (up to about 12,000
              characters) and its attachment names, with your own address and the wording of your custom rules, to the AI model to
              classify it. Nothing else is shared. You bring your own account with the AI provider, so you pay them directly and
              Tandrel never sees your key.
            </p>
            <ModelConfigPanel settings={model} onChange={changeModel} renderDescription={providerDescription} hideDefaultOllamaHelp />
            <KeyHelpPanel
              key={model.provider}
              provider={model.provider}
              apiKey={model.apiKey}
              initiallyOpen={(model.provider === "ollama" ? model.ollamaModel : model.apiKey).trim() === ""}
              onChooseLocalModel={() =>
                changeModel({ ...model, provider: "ollama", model: providerEntry("ollama").models[0] ?? model.model })
              }
            />
            {explanation && (
              <div className="error-box" role="alert">
                <p>{explanation.message}</p>
                {explanation.link && (
                  <button
                    type="button"
                    className="button button--small"
                    onClick={() =>
                      openExternalUrl(modelErrorLinkUrl(explanation.link!.url, model.provider)).catch((e) =>
                        logCommandFailure("Failed to open link:", e),
                      )
                    }
                  >
                    {explanation.link.label}
                  </button>
                )}
              </div>
            )}
          </section>
        )}
        {step === 4 && (
          <section className="wizard-step">
            <h2>Set up your filters</h2>
            <p>
              Toggle the email categories you want Tandrel to filter. When a rule or rule pack is enabled, Tandrel filters out matching
              emails. You can fine-tune these anytime in the Rules tab.
            </p>
            <div className="wizard-tiles">
              {effectiveRules
                .filter((r) => coreTiles.some(([id]) => id === r.id))
                .map((r) => {
                  const line = coreTiles.find(([id]) => id === r.id)![1];
                  return (
                    <div key={r.id} className="wizard-tile">
                      <div>
                        <strong>{r.label}</strong>
                        <p className="muted">{line}</p>
                      </div>
                      <button
                        type="button"
                        role="switch"
                        aria-checked={r.enabled}
                        aria-label={r.label}
                        className={`switch${r.enabled ? " switch--on" : ""}`}
                        onClick={() => setRules((list) => list.map((x) => (x.id === r.id ? { ...x, enabled: !r.enabled } : x)))}
                      >
                        <span className="switch__knob" />
                      </button>
                    </div>
                  );
                })}
            </div>
            <h3>Rule packs</h3>
            <p>
              Packs are pre-tuned filter presets for specific types of inboxes. Applying one turns on a set of rules that filter out
              matching emails for you. Pick the one that best matches you, or skip this and stick with the toggles above.
            </p>
            <div className="wizard-packs">
              {(showAllPacks ? rulePackCatalog : rulePackCatalog.slice(0, 4)).map((pack) => {
                const applied = packIds.includes(pack.id);
                return (
                  <button
                    key={pack.id}
                    type="button"
                    className={`wizard-pack${applied ? " wizard-pack--applied" : ""}`}
                    aria-pressed={applied}
                    onClick={() => setPackIds((ids) => togglePack(ids, pack.id))}
                  >
                    <strong>{pack.name}</strong>
                    <span className="muted">{pack.audience}</span>
                  </button>
                );
              })}
            </div>
            {!showAllPacks && rulePackCatalog.length > 4 && (
              <button type="button" className="link-button" onClick={() => setShowAllPacks(true)}>
                Show all rule packs →
              </button>
            )}
          </section>
        )}
        {(step === 5 || step === 6) && (
          <section className="wizard-step wizard-step--review">
            <button
              type="button"
              className="wizard-step__title-button"
              aria-expanded={!descriptionFolded}
              onClick={() => setDescriptionFolded((f) => !f)}
            >
              <h2>See what I'd do with your mail</h2>
            </button>
            {!descriptionFolded && (
              <p>
                I'll scan a sample of your recent inbox and show you exactly what I'd filter. Tell me what's important so I keep it,
                and I'll suggest anything else worth filtering. Nothing gets touched until you go Live.
              </p>
            )}
            {!someEnabled ? (
              <p className="note">Go back and connect an enabled account first. The scan needs an inbox to look through.</p>
            ) : scanned === null ? (
              <ScanLauncher
                days={scanDays}
                onDaysChange={setScanDays}
                onStart={() => startScan(scanDays)}
                onCancel={cancelScan}
                hasEnabledAccounts={someEnabled}
                scanning={scanning}
                state={scan.state}
                error={scanError}
                startLabel="Scan my inbox"
                noAccountsLabel="No enabled accounts"
              />
            ) : (
              <>
                {sampleNote && sampleNote.covered < sampleNote.total && (
                  <p className="note">
                    I sampled {sampleNote.covered} of {sampleNote.total} senders to stay quick. The rest will be handled as new mail arrives.
                  </p>
                )}
                <CalibrationReview
                  messages={scanned}
                  rules={effectiveRules}
                  appliedPackIds={packIds}
                  userEmails={userEmails}
                  contactEmails={contactEmails}
                  labelsSupported={labelsSupported}
                  markAsReadDefault={settings.markAsReadByDefault}
                  phase={step === 5 ? "matched" : "allowed"}
                  onChange={setDecisions}
                  onCapabilities={setCapabilities}
                />
              </>
            )}
          </section>
        )}
      </div>
      <footer className="wizard__footer">
        {step > 1 ? (
          <button type="button" className="button button--secondary" onClick={goBack}>
            ← Back
          </button>
        ) : props.onCancel ? (
          <button type="button" className="button button--secondary" onClick={props.onCancel}>
            Cancel
          </button>
        ) : (
          <span />
        )}
        <div className="wizard__forward">
          {forward.map((b) => (
            <button
              key={b.label}
              type="button"
              className={`button ${b.primary ? "button--primary" : "button--secondary"}`}
              disabled={b.disabled || finishing}
              onClick={b.onClick}
            >
              {b.label}
            </button>
          ))}
        </div>
      </footer>
    </div>
  );
}

function providerDescription(provider: string) {
  if (provider === "anthropic") {
    return (
      <>
        <strong>Anthropic</strong>
        <p>Bring your own API key. Good for high-quality results with cloud billing tied to your Anthropic account.</p>
      </>
    );
  }
  if (provider === "openai") {
    return (
      <>
        <strong>OpenAI</strong>
        <p>Bring your own API key. A cloud option with GPT models billed through your OpenAI account.</p>
      </>
    );
  }
  return (
    <>
      <strong>
        <span aria-hidden="true">🔒</span> Ultra private, local, and free to run
      </strong>
      <p>
        Ollama runs the model on your computer, so your emails stay local and nothing is sent to a cloud server. It’s free to use once
        installed, though the initial model download can be large.
      </p>
    </>
  );
}
