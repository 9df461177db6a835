// The Analytics tab: what the assistant has done over a chosen range and an
// estimate of the time it saved, from the core's local action log. It reads
// the log only; queries run while the tab is active.
import { useEffect, useMemo, useRef, useState } from "react";
import { markPrivate, maskPrivate } from "../shared/primitives";
import type { Account, AccountAliases } from "../shared/types";
import { ActivityChart, EMPTY_TEXT, drawnActions, seriesMaximum } from "./ActivityChart";
import {
  DISPLAY_ACTIONS,
  accountMaps,
  DISPLAY_ACTION_WORDS,
  RANGES,
  actionColor,
  actionLabel,
  analyticsRangeBounds,
  formatDuration,
  lifetimeAnalyticsSummary,
  listAccountAliases,
  localDateText,
  queryAnalytics,
  type LifetimeSummary,
  type QueryResult,
  type RangeId,
} from "./actionLog";

export interface AnalyticsScreenProps {
  accounts: Account[];
  isActive: boolean;
  demoMode?: boolean;
}

const TIME_SAVED_HINT =
  "Estimated, based on action type. We don't time you — we use industry averages for each action.";

const grouped = (n: number) => n.toLocaleString();
const perEmail = (sec: number, count: number) => (count > 0 ? `${(sec / count).toFixed(1)}s` : "0.0s");

function daysAgoText(n: number): string {
  const now = new Date();
  return localDateText(new Date(now.getFullYear(), now.getMonth(), now.getDate() - n));
}

export function AnalyticsScreen({ accounts, isActive, demoMode = false }: AnalyticsScreenProps) {
  const [rangeId, setRangeId] = useState<RangeId>("30d");
  const [from, setFrom] = useState(() => daysAgoText(29));
  const [to, setTo] = useState(() => daysAgoText(0));
  const [account, setAccount] = useState("all");
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set(DISPLAY_ACTION_WORDS));
  const [result, setResult] = useState<QueryResult | null>(null);
  const [lifetime, setLifetime] = useState<LifetimeSummary | null>(null);
  const [aliases, setAliases] = useState<AccountAliases>({});
  const [loading, setLoading] = useState(false);
  const [hovered, setHovered] = useState<number | null>(null);
  const loadSeq = useRef(0);

  // Recomputed on becoming active too, so "today" follows the calendar.
  const bounds = useMemo(() => analyticsRangeBounds(rangeId, from, to), [rangeId, from, to, isActive]);
  const maps = useMemo(() => accountMaps(accounts, aliases), [accounts, aliases]);
  const actionsKey = DISPLAY_ACTION_WORDS.filter((a) => selected.has(a)).join(",");

  useEffect(() => {
    if (!isActive) return;
    listAccountAliases()
      .then((map) => setAliases(map ?? {}))
      .catch((e) => console.error("account aliases load failed:", e));
  }, [isActive]);

  useEffect(() => {
    if (!isActive) return;
    const seq = ++loadSeq.current;
    setLoading(true);
    const words = actionsKey.split(",");
    const actions = words.length === DISPLAY_ACTION_WORDS.length ? undefined : words;
    let accountIds: string[] | undefined;
    if (account !== "all") {
      const email = maps.idToEmail.get(account);
      accountIds = (email !== undefined && maps.emailToIds.get(email)) || [account];
    }
    Promise.all([queryAnalytics({ ...bounds, accountIds, actions }), lifetimeAnalyticsSummary()])
      .then(([q, l]) => {
        if (seq !== loadSeq.current) return;
        setResult(q);
        setLifetime(l);
      })
      .catch((e) => console.error("analytics load failed:", e))
      .finally(() => {
        if (seq === loadSeq.current) setLoading(false);
      });
  }, [isActive, bounds, account, actionsKey, maps]);

  const toggle = (action: string) => {
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(action)) {
        if (next.size === 1) return prev;
        next.delete(action);
      } else {
        next.add(action);
      }
      return next;
    });
  };

  const accountRows = useMemo(() => {
    const current = new Set(accounts.map((a) => a.email));
    const byEmail = new Map<string, { email: string; count: number; totalSec: number }>();
    for (const row of result?.perAccount ?? []) {
      const email = maps.idToEmail.get(row.accountId);
      if (email === undefined || !current.has(email)) continue;
      const sum = byEmail.get(email) ?? { email, count: 0, totalSec: 0 };
      sum.count += row.count;
      sum.totalSec += row.totalSec;
      byEmail.set(email, sum);
    }
    return [...byEmail.values()].sort((a, b) => b.totalSec - a.totalSec);
  }, [result, accounts, maps]);

  const totalCount = result?.totalCount ?? 0;
  const totalSec = result?.totalSec ?? 0;
  const drawn = result ? drawnActions(result.series) : [];
  const max = result ? seriesMaximum(result.series) : 0;

  return (
    <section className="screen analytics-screen" aria-label="Analytics">
      <header>
        <h1 className="screen__title">Analytics</h1>
        <p className="muted">What Tandrel has done for you, and how much time it has saved.</p>
      </header>

      <div className="card analytics-filters">
        <div className="analytics-filters__row">
          <label>
            Range{" "}
            <select value={rangeId} onChange={(e) => setRangeId(e.target.value as RangeId)}>
              {RANGES.map((r) => (
                <option key={r.id} value={r.id}>
                  {r.label}
                </option>
              ))}
            </select>
          </label>
          {rangeId === "custom" && (
            <>
              <label>
                From <input type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
              </label>
              <label>
                To <input type="date" value={to} onChange={(e) => setTo(e.target.value)} />
              </label>
            </>
          )}
          <label>
            Account{" "}
            <select value={account} onChange={(e) => setAccount(e.target.value)}>
              <option value="all">All accounts</option>
              {accounts.map((a) => (
                <option key={a.id} value={a.id}>
                  {demoMode ? maskPrivate(a.email) : a.email}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="chip-row">
          {DISPLAY_ACTIONS.map((a) => {
            const on = selected.has(a.action);
            return (
              <button
                key={a.action}
                type="button"
                className={`chip${on ? " chip--selected" : ""}`}
                aria-pressed={on}
                onClick={() => toggle(a.action)}
              >
                <span
                  className="analytics-dot"
                  style={on ? { background: a.color, borderColor: a.color } : { borderColor: a.color }}
                />
                {a.label}
              </button>
            );
          })}
        </div>
      </div>

      <div className="analytics-cards">
        <div className="card" data-testid="card-handled">
          <div className="muted">Emails handled</div>
          <div className="analytics-cards__value">{grouped(totalCount)}</div>
        </div>
        <div className="card" data-testid="card-saved">
          <div className="muted">
            Time saved{" "}
            <span className="analytics-hint" title={TIME_SAVED_HINT}>
              ?
            </span>
          </div>
          <div className="analytics-cards__value">{formatDuration(totalSec)}</div>
        </div>
        <div className="card" data-testid="card-average">
          <div className="muted">Avg saved / email</div>
          <div className="analytics-cards__value">{perEmail(totalSec, totalCount)}</div>
        </div>
      </div>

      <div className="card">
        <h2 className="card__title">
          Activity over time
          {result && <span className="muted analytics-bucket"> Bucketed by {result.bucket}</span>}
        </h2>
        {!loading && totalCount === 0 ? (
          <p className="muted">{EMPTY_TEXT}</p>
        ) : (
          result && (
            <>
              <ActivityChart
                series={result.series}
                drawn={drawn}
                max={max}
                bucket={result.bucket}
                hovered={hovered}
                onHover={setHovered}
              />
              <div className="analytics-legend">
                {drawn.map((a) => (
                  <span key={a.action}>
                    <span className="analytics-square" style={{ background: a.color }} />
                    {a.label}
                  </span>
                ))}
              </div>
            </>
          )
        )}
      </div>

      <div className="analytics-tables">
        <div className="card">
          <h2 className="card__title">By action</h2>
          {result && result.perAction.length > 0 ? (
            <table className="analytics-table" aria-label="By action">
              <thead>
                <tr>
                  <th>Action</th>
                  <th>Count</th>
                  <th>Avg sec</th>
                  <th>Total</th>
                </tr>
              </thead>
              <tbody>
                {result.perAction.map((row) => (
                  <tr key={row.action}>
                    <td>
                      <span className="analytics-dot" style={{ background: actionColor(row.action) }} />
                      {actionLabel(row.action)}
                    </td>
                    <td>{grouped(row.count)}</td>
                    <td>{perEmail(row.totalSec, row.count)}</td>
                    <td>{formatDuration(row.totalSec)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <p className="muted">{EMPTY_TEXT}</p>
          )}
        </div>
        <div className="card">
          <h2 className="card__title">By account</h2>
          {accountRows.length > 0 ? (
            <table className="analytics-table" aria-label="By account">
              <thead>
                <tr>
                  <th>Account</th>
                  <th>Count</th>
                  <th>Time saved</th>
                </tr>
              </thead>
              <tbody>
                {accountRows.map((row) => (
                  <tr key={row.email}>
                    <td>{markPrivate(row.email)}</td>
                    <td>{grouped(row.count)}</td>
                    <td>{formatDuration(row.totalSec)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <p className="muted">{EMPTY_TEXT}</p>
          )}
        </div>
      </div>

      <div className="card" data-testid="lifetime">
        <h2 className="card__title">Lifetime</h2>
        <div className="analytics-cards">
          <div>
            <div className="muted">Emails handled</div>
            <div className="analytics-cards__value">{grouped(lifetime?.totalCount ?? 0)}</div>
          </div>
          <div>
            <div className="muted">Time saved</div>
            <div className="analytics-cards__value">{formatDuration(lifetime?.totalSec ?? 0)}</div>
          </div>
          <div>
            <div className="muted">Member since</div>
            <div className="analytics-cards__value">
              {lifetime?.memberSinceMs !== undefined
                ? new Date(lifetime.memberSinceMs).toLocaleDateString(undefined, { dateStyle: "medium" })
                : "—"}
            </div>
          </div>
        </div>
      </div>
    </section>
  );
}
