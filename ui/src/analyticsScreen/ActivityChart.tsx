// The stacked bar chart of the Analytics screen: one column per bucket, the
// drawn actions stacked from the bottom, a tooltip for the hovered bucket.
import { DISPLAY_ACTIONS, formatDuration, type Bucket, type BucketEntry } from "./actionLog";

const PLOT_HEIGHT = 182;
const VIEW_HEIGHT = 192;
const COLUMN = 24;
const BAR = 20;

export const EMPTY_TEXT = "No activity in this range yet.";

type DrawnAction = (typeof DISPLAY_ACTIONS)[number];

export function drawnActions(series: BucketEntry[]): DrawnAction[] {
  return DISPLAY_ACTIONS.filter((a) => series.some((b) => (b.counts[a.action] ?? 0) > 0));
}

export function seriesMaximum(series: BucketEntry[]): number {
  let max = 0;
  for (const b of series) max = Math.max(max, Object.values(b.counts).reduce((s, n) => s + n, 0));
  return max;
}

// Every k-th bucket from the first carries a label.
export function labelStep(buckets: number): number {
  return Math.max(1, Math.ceil(buckets / 8));
}

const shortDay = (ts: number) => new Date(ts).toLocaleDateString(undefined, { month: "short", day: "numeric" });

function axisLabel(ts: number, bucket: Bucket): string {
  return bucket === "hour" ? new Date(ts).toLocaleTimeString(undefined, { hour: "numeric" }) : shortDay(ts);
}

function tooltipHeading(ts: number, bucket: Bucket): string {
  if (bucket === "hour")
    return new Date(ts).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric" });
  if (bucket === "week") return `${shortDay(ts)} – ${shortDay(ts + 6 * 86_400_000)}`;
  return new Date(ts).toLocaleDateString(undefined, { dateStyle: "medium" });
}

export interface ActivityChartProps {
  series: BucketEntry[];
  drawn: DrawnAction[];
  max: number;
  bucket: Bucket;
  hovered: number | null;
  onHover: (index: number | null) => void;
}

export function ActivityChart({ series, drawn, max, bucket, hovered, onHover }: ActivityChartProps) {
  if (series.length === 0 || max === 0) return <p className="muted">{EMPTY_TEXT}</p>;
  const step = labelStep(series.length);
  const hoveredEntry = hovered !== null ? series[hovered] : undefined;
  return (
    <div className="activity-chart" style={{ height: 220, paddingTop: 10 }} data-testid="activity-chart">
      <svg
        className="activity-chart__plot"
        viewBox={`0 0 ${series.length * COLUMN} ${VIEW_HEIGHT}`}
        preserveAspectRatio="none"
        width="100%"
        height={PLOT_HEIGHT}
      >
        {[0.25, 0.5, 0.75, 1].map((f) => (
          <line
            key={f}
            x1={0}
            x2={series.length * COLUMN}
            y1={VIEW_HEIGHT - f * PLOT_HEIGHT}
            y2={VIEW_HEIGHT - f * PLOT_HEIGHT}
            stroke="rgba(0,0,0,0.05)"
            vectorEffect="non-scaling-stroke"
          />
        ))}
        {series.map((b, i) => {
          let y = VIEW_HEIGHT;
          return (
            <g
              key={b.ts}
              data-testid="chart-column"
              opacity={hovered !== null && hovered !== i ? 0.4 : 1}
            >
              {drawn.map((a) => {
                const n = b.counts[a.action] ?? 0;
                if (n === 0) return null;
                const h = (n / max) * PLOT_HEIGHT;
                y -= h;
                return (
                  <rect
                    key={a.action}
                    data-action={a.action}
                    x={i * COLUMN + (COLUMN - BAR) / 2}
                    y={y}
                    width={BAR}
                    height={h}
                    fill={a.color}
                  />
                );
              })}
              <rect
                data-testid="chart-target"
                x={i * COLUMN}
                y={0}
                width={COLUMN}
                height={VIEW_HEIGHT}
                fill="transparent"
                onMouseEnter={() => onHover(i)}
                onMouseLeave={() => onHover(null)}
              />
            </g>
          );
        })}
      </svg>
      <div className="activity-chart__labels" style={{ height: 28 }}>
        {series.map((b, i) =>
          i % step === 0 ? (
            <span
              key={b.ts}
              data-testid="chart-label"
              className="activity-chart__label"
              style={{ left: `${((i + 0.5) / series.length) * 100}%` }}
            >
              {axisLabel(b.ts, bucket)}
            </span>
          ) : null,
        )}
      </div>
      {hoveredEntry && (
        <div className="activity-chart__tooltip" role="tooltip">
          <div className="activity-chart__tooltip-heading">{tooltipHeading(hoveredEntry.ts, bucket)}</div>
          {drawn
            .filter((a) => (hoveredEntry.counts[a.action] ?? 0) > 0)
            .map((a) => (
              <div key={a.action} className="activity-chart__tooltip-line">
                <span className="analytics-dot" style={{ background: a.color }} />
                <span>{a.label}</span>
                <span>{hoveredEntry.counts[a.action]}</span>
              </div>
            ))}
          <div className="activity-chart__tooltip-line">
            <span>Time saved</span>
            <span>{formatDuration(hoveredEntry.timeSavedSec)}</span>
          </div>
        </div>
      )}
    </div>
  );
}
