// An account's automatic replies: the switch, the categories and the
// message. Gmail and Outlook accounts connected without the send permission
// are asked to reconnect first instead of being switched on.
import { useState } from "react";
import { ConfirmDialog, ModalFrame, ToggleSwitch, providerName } from "../../shared/primitives";
import { pictures } from "../../shared/pictures";
import type { Account } from "../../shared/types";
import {
  autoReplyCategoryLabel,
  autoReplyCategoryLabels,
  autoReplyFooterText,
  defaultAutoReplyCategories,
  defaultAutoReplyTemplate,
} from "../../triage/autoReply/autoReplyDefaults";

export type AutoReplyFields = Partial<Pick<Account, "autoReplyEnabled" | "autoReplyCategories" | "autoReplyTemplate">>;

export interface AutoReplyControlProps {
  account: Account;
  compact?: boolean;
  onChange: (account: Account, fields: AutoReplyFields) => void;
  onReconnect: (provider: "gmail" | "outlook") => void;
  // Why the last reconnect asked for here failed.
  reconnectError?: string | null;
}

export const autoReplyOn = (a: Account) => a.autoReplyEnabled === true;
export const autoReplyCategories = (a: Account) => a.autoReplyCategories ?? [...defaultAutoReplyCategories];
export const autoReplyTemplate = (a: Account) => a.autoReplyTemplate ?? defaultAutoReplyTemplate;

export function AutoReplyControl({
  account,
  compact = false,
  onChange,
  onReconnect,
  reconnectError = null,
}: AutoReplyControlProps) {
  const [reconnectOpen, setReconnectOpen] = useState(false);
  const [configureOpen, setConfigureOpen] = useState(false);
  const on = autoReplyOn(account);
  const needsSendPermission =
    (account.provider === "gmail" || account.provider === "outlook") && account.sendScopeGranted !== true;
  const name = providerName(account.provider);

  const toggle = () => {
    if (!on && needsSendPermission) setReconnectOpen(true);
    else onChange(account, { autoReplyEnabled: !on });
  };

  const labels = autoReplyCategories(account).map(autoReplyCategoryLabel);
  const switchButton = (
    <ToggleSwitch enabled={on} saving={false} onToggle={toggle} label="Auto-reply" onText="On" offText="Off" />
  );
  const configureButton = (
    <button
      type="button"
      className="button button--small"
      onClick={(e) => {
        e.stopPropagation();
        setConfigureOpen(true);
      }}
    >
      Configure
    </button>
  );

  return (
    <div className={compact ? "auto-reply auto-reply--compact" : "auto-reply"}>
      {compact ? (
        <>
          {switchButton}
          {on && configureButton}
        </>
      ) : (
        <>
          <div className="auto-reply__head">
            <div>
              <h3 className="auto-reply__title">Auto-reply</h3>
              <p className="muted">Reply automatically to cold outreach from this inbox.</p>
            </div>
            {switchButton}
          </div>
          {on && (
            <div className="auto-reply__summary">
              <span>Replying to: {labels.length > 0 ? labels.join(", ") : "Cold outreach"}</span>
              {configureButton}
            </div>
          )}
        </>
      )}
      {reconnectError && (
        <p className="row-error" role="alert">
          {reconnectError}
        </p>
      )}
      <ConfirmDialog
        open={reconnectOpen}
        title={`Reconnect ${name} to send replies`}
        description={`To reply on your behalf, Tandrel needs permission to send mail from this ${name} account. Reconnecting opens a quick consent screen and does not change anything else about the account.`}
        confirmLabel={`Reconnect ${name}`}
        cancelLabel="Not now"
        onConfirm={() => {
          setReconnectOpen(false);
          onReconnect(account.provider as "gmail" | "outlook");
        }}
        onCancel={() => setReconnectOpen(false)}
      />
      {configureOpen && (
        <ConfigureAutoReply account={account} onChange={onChange} onClose={() => setConfigureOpen(false)} />
      )}
    </div>
  );
}

function ConfigureAutoReply({
  account,
  onChange,
  onClose,
}: {
  account: Account;
  onChange: AutoReplyControlProps["onChange"];
  onClose: () => void;
}) {
  const [draft, setDraft] = useState(() => autoReplyTemplate(account));
  const selected = autoReplyCategories(account);

  const toggleCategory = (id: string) => {
    const next = selected.includes(id) ? selected.filter((c) => c !== id) : [...selected, id];
    onChange(account, { autoReplyCategories: next.length > 0 ? next : [...defaultAutoReplyCategories] });
  };

  return (
    <ModalFrame
      title="Configure auto-reply"
      onClose={onClose}
      maxWidthClassName="max-w-700px"
      footer={
        <div className="dialog-actions">
          <button type="button" className="button button--secondary" onClick={() => setDraft(defaultAutoReplyTemplate)}>
            Reset to default
          </button>
          <button
            type="button"
            className="button button--primary"
            onClick={() => {
              onChange(account, { autoReplyTemplate: draft });
              onClose();
            }}
          >
            Save message
          </button>
        </div>
      }
    >
      <h3 className="field-title">Reply to these categories</h3>
      <div className="chip-row">
        {autoReplyCategoryLabels.map((c) => (
          <button
            key={c.id}
            type="button"
            aria-pressed={selected.includes(c.id)}
            className={`chip${selected.includes(c.id) ? " chip--selected" : ""}`}
            onClick={() => toggleCategory(c.id)}
          >
            {c.label}
          </button>
        ))}
      </div>
      <label className="field-title" htmlFor={`auto-reply-body-${account.id}`}>
        Message body
      </label>
      <textarea
        id={`auto-reply-body-${account.id}`}
        className="text-area"
        rows={5}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
      />
      <h3 className="field-title">
        Footer <span className="tag">Locked</span>
      </h3>
      <div className="auto-reply__footer">
        <img src={pictures.logoHorizontal} alt="Tandrel" className="auto-reply__logo" />
        <p>{autoReplyFooterText}</p>
      </div>
      <p className="muted">The Tandrel logo and this line are added to every reply and cannot be removed.</p>
    </ModalFrame>
  );
}
