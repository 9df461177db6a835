// The Accounts screen's invitation to briefings, or a summary of the
// schedules already set up. Nothing shows while the schedules load.

export interface BriefingsDiscoveryCardProps {
  schedules: { enabled?: boolean }[] | undefined;
  loadFailed: boolean;
  onNavigate: () => void;
}

export function BriefingsDiscoveryCard({ schedules, loadFailed, onNavigate }: BriefingsDiscoveryCardProps) {
  if (schedules === undefined && !loadFailed) return null;
  const list = loadFailed ? [] : (schedules ?? []);
  if (list.length === 0) {
    return (
      <section className="card discovery-card" aria-label="Briefings">
        <h2 className="card__title">Briefings</h2>
        <p className="muted">
          Briefings turn the email Tandrel already processes into a scheduled summary: what needs attention, what's still
          open, and what Tandrel handled quietly. They're entirely optional, nothing generates until you create one, and
          creating one doesn't turn on any alerts or notifications.
        </p>
        <button type="button" className="button" onClick={onNavigate}>
          Set up a briefing
        </button>
      </section>
    );
  }
  const anyEnabled = list.some((s) => s.enabled !== false);
  return (
    <section className="card discovery-card" aria-label="Briefings">
      <h2 className="card__title">{list.length === 1 ? "1 briefing configured" : `${list.length} briefings configured`}</h2>
      <p className="muted">
        {anyEnabled
          ? "They generate on their own, in the background, while Tandrel is running. Tandrel stays silent: no alerts or notifications."
          : "They're paused right now, so nothing generates until you resume one. Tandrel stays silent either way: no alerts or notifications."}
      </p>
      <button type="button" className="link-button" onClick={onNavigate}>
        Manage briefings
      </button>
    </section>
  );
}
