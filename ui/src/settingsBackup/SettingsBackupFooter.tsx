// The footer's backup controls: export to Downloads, import through a
// confirmation, and the passphrase that seals or opens the model key.
import { useRef, useState } from "react";
import { trackProductEvent } from "../analytics/productAnalytics";
import { loadCachedContacts } from "../contacts/commands";
import { callCore } from "../shared/core";
import { downloadTextFile } from "../shared/download";
import { ConfirmDialog } from "../shared/primitives";
import type { Account } from "../shared/types";
import { StoredBatchError } from "../shared/storage/localJson";
import { KeyEnvelopeError } from "./keyEnvelope";
import {
  applySettingsBackup,
  buildSettingsBackup,
  parseSettingsBackup,
  restoreAccountPreferences,
  settingsBackupText,
  summarizeSettingsBackup,
  SettingsBackupError,
  withoutSealedKey,
  SETTINGS_BACKUP_FILE_NAME,
  type SettingsBackup,
} from "./settingsBackup";

const INCLUDE_KEY_TOOLTIP =
  "Seals your AI model API key inside the backup file with the passphrase you enter. Without that passphrase the key cannot be read or restored.";

function exportedAtText(iso: string): string {
  const t = iso ? new Date(iso) : null;
  if (!t || Number.isNaN(t.getTime())) return "unknown";
  return t.toLocaleString("en-US", { dateStyle: "medium", timeStyle: "short" });
}

export function SettingsBackupFooter({ onReload = () => window.location.reload() }: { onReload?: () => void }) {
  const [includeKey, setIncludeKey] = useState(false);
  const [passphrase, setPassphrase] = useState("");
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<SettingsBackup | null>(null);
  const [restorePassphrase, setRestorePassphrase] = useState("");
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [restoring, setRestoring] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const clear = () => {
    setNotice(null);
    setError(null);
  };

  const exportSettings = async () => {
    clear();
    if (includeKey && !passphrase) {
      setError("Enter a passphrase to include the API key.");
      return;
    }
    try {
      const [accounts, contacts, apiKey] = await Promise.all([
        callCore<Account[]>("get_accounts"),
        loadCachedContacts(),
        includeKey ? callCore<string | null>("get_model_api_key") : Promise.resolve(null),
      ]);
      const backup = await buildSettingsBackup(accounts ?? [], contacts?.prefs?.defaultContactState ?? "rules", {
        now: new Date(),
        apiKey: apiKey ?? undefined,
        passphrase: includeKey ? passphrase : undefined,
      });
      downloadTextFile(SETTINGS_BACKUP_FILE_NAME, settingsBackupText(backup));
      setNotice(`Saved to Downloads as ${SETTINGS_BACKUP_FILE_NAME}.`);
      trackProductEvent("settings_backup_exported", {
        include_api_key: backup.includesApiKey,
        custom_rule_count: backup.customRules.length,
        account_pref_count: backup.accountPrefs.length,
      });
    } catch (e) {
      console.error("settings backup export failed:", e);
      setError("Could not build the backup file.");
    }
  };

  const importFile = async (file: File | undefined) => {
    if (fileInput.current) fileInput.current.value = "";
    if (!file) return;
    clear();
    let text: string;
    try {
      text = await file.text();
    } catch {
      setError("Could not read that file.");
      return;
    }
    try {
      setPending(parseSettingsBackup(text));
      setRestorePassphrase("");
      setDialogError(null);
    } catch (e) {
      setError(e instanceof SettingsBackupError ? e.message : "Unrecognized Tandrel settings backup.");
    }
  };

  const restore = async (withoutKey = false) => {
    if (!pending || restoring) return;
    const backup = withoutKey ? withoutSealedKey(pending) : pending;
    setRestoring(true);
    try {
      await applySettingsBackup(backup, restorePassphrase);
      const applied = await restoreAccountPreferences(backup);
      trackProductEvent("settings_backup_restored", {
        include_api_key: backup.includesApiKey,
        custom_rule_count: backup.customRules.length,
        account_prefs_applied: applied,
        account_prefs_in_file: backup.accountPrefs.length,
      });
      onReload();
    } catch (e) {
      // A wrong passphrase writes nothing: the user may try again.
      if (e instanceof KeyEnvelopeError) {
        setDialogError(e.message);
        setRestoring(false);
        return;
      }
      console.error("settings restore failed:", e);
      setError(
        e instanceof StoredBatchError
          ? "Restore failed: the backup does not fit in this installation's storage. Your current settings were left as they are."
          : "Restore failed partway through. Check the Diagnostics tab and try again.",
      );
      setPending(null);
    }
    setRestoring(false);
  };

  const summary = pending ? summarizeSettingsBackup(pending) : null;
  const rows: [string, string | number][] = summary
    ? [
        ["Exported", exportedAtText(summary.exportedAt)],
        ["Built-in rules", summary.builtInRules],
        ["Custom rules", summary.customRules],
        ["Rule packs", summary.rulePacks],
        ["Allowed senders", summary.allowedSenders],
        ["Blocked senders", summary.blockedSenders],
        ["Unsubscribe protection", summary.unsubscribeProtection],
        ["Account preferences", summary.accountPrefs],
        ["AI model API key", summary.includesApiKey ? "included" : "not included"],
      ]
    : [];

  return (
    <div className="settings-backup-footer">
      <span className="footer-label">Backup &amp; Restore</span>
      <button type="button" onClick={() => void exportSettings()}>
        Export settings
      </button>
      <button type="button" onClick={() => fileInput.current?.click()}>
        Import settings…
      </button>
      <input
        ref={fileInput}
        type="file"
        accept="application/json,.json"
        aria-label="Settings backup file"
        hidden
        onChange={(e) => void importFile(e.target.files?.[0])}
      />
      <label title={INCLUDE_KEY_TOOLTIP}>
        <input
          type="checkbox"
          checked={includeKey}
          onChange={(e) => {
            setIncludeKey(e.target.checked);
            clear();
          }}
        />
        Include API key
      </label>
      {includeKey && (
        <input type="password" aria-label="Backup passphrase" placeholder="Passphrase" autoComplete="new-password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
      )}
      {notice && <span className="footer-notice">{notice}</span>}
      {error && (
        <span className="footer-error" role="alert">
          {error}
        </span>
      )}
      <ConfirmDialog
        open={pending !== null}
        title="Replace this install's settings?"
        confirmLabel={restoring ? "Restoring…" : "Restore settings"}
        onConfirm={() => void restore()}
        onCancel={() => {
          if (!restoring) setPending(null);
        }}
        description={
          <>
            <span>This overwrites the rules, settings, and preferences in this installation with the contents of the backup. Tandrel will reload when it finishes.</span>
            <span className="backup-summary">
              {rows.map(([label, value]) => (
                <span key={label} className="backup-summary-row">
                  <span>{label}</span> <span>{value}</span>
                </span>
              ))}
            </span>
            {summary?.includesApiKey && (
              <>
                <input type="password" aria-label="Passphrase for the API key" placeholder="Passphrase" value={restorePassphrase} onChange={(e) => setRestorePassphrase(e.target.value)} />
                <button type="button" className="button button--small button--secondary" disabled={restoring} onClick={() => void restore(true)}>
                  Restore everything but the API key
                </button>
              </>
            )}
            {pending?.apiKeyLeftOut && <span className="backup-key-left-out">{pending.apiKeyLeftOut}</span>}
            {dialogError && <span role="alert">{dialogError}</span>}
            <span>
              Account preferences are matched by email address. Any account in the backup that is not connected here is skipped.
              {!summary?.includesApiKey && " Your current API key is left as it is. If this installation has none, enter it on the AI Model screen after the restore."}
            </span>
          </>
        }
      />
    </div>
  );
}
