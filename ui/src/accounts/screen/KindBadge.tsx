import { accountKind } from "../accountKind";

// "Personal" or "Professional", from the address and the provider.
export function KindBadge({ email, provider }: { email: string; provider: string }) {
  const kind = accountKind(email, provider);
  return (
    <span className={`kind-badge kind-badge--${kind}`}>{kind === "personal" ? "Personal" : "Professional"}</span>
  );
}
