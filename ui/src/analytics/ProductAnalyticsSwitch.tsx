// The footer's "Share anonymous usage" switch. It follows choices made
// elsewhere (the onboarding question) through the choice event.
import { useEffect, useState } from "react";
import { ToggleSwitch } from "../shared/primitives";
import {
  PRODUCT_ANALYTICS_CHOICE_EVENT,
  anonymousAnalyticsId,
  setProductAnalyticsChoice,
  storedProductAnalyticsChoice,
} from "./productAnalytics";

const LABEL_TOOLTIP =
  "Off by default. When on, Tandrel sends only bounded feature milestones and counts — never mail content, addresses, account ids, model keys, rule text or custom domains.";
const ID_TOOLTIP = "Your anonymous analytics ID. Include it in an access or deletion request before turning analytics off. ";

export function ProductAnalyticsSwitch() {
  const read = () => ({ enabled: storedProductAnalyticsChoice(), id: anonymousAnalyticsId() });
  const [state, setState] = useState(read);
  useEffect(() => {
    const follow = () => setState(read());
    window.addEventListener(PRODUCT_ANALYTICS_CHOICE_EVENT, follow);
    return () => window.removeEventListener(PRODUCT_ANALYTICS_CHOICE_EVENT, follow);
  }, []);
  return (
    <div className="analytics-switch">
      <span className="analytics-switch__label" title={LABEL_TOOLTIP}>
        Share anonymous usage
      </span>
      {state.enabled && state.id && (
        <code className="analytics-switch__id" title={ID_TOOLTIP + state.id}>
          {state.id}
        </code>
      )}
      <ToggleSwitch
        enabled={state.enabled}
        saving={false}
        label={state.enabled ? "Disable anonymous product analytics" : "Enable anonymous product analytics"}
        onText="On"
        offText="Off"
        onToggle={() => setProductAnalyticsChoice(!state.enabled)}
      />
    </div>
  );
}
