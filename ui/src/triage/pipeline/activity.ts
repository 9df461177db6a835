// The activity list and per-account counters the decision pipeline keeps.

export interface ActivityItem {
  id: string;
  accountId: string;
  action: string;
  timestamp: Date;
  category?: string;
  confidence?: number;
  matchedRuleId?: string;
  folder?: string;
  from?: string;
  subject?: string;
  previewed?: boolean;
  replay?: Record<string, unknown>;
  error?: string;
  [key: string]: unknown;
}

export interface AccountMetrics {
  ruleMatches: number;
  actionsTaken: number;
  markAsRead: number;
  unsubscribeTried: number;
  unsubscribeCompleted: number;
  allowed: number;
  blocked: number;
  errors: number;
}

export const ACTIVITY_KEY = "tandrel:activity";
export const ACCOUNT_METRICS_KEY = "tandrel:accountMetrics";
export const ACTIVITY_LIMIT = 100;

// Stored timestamps are ISO texts; an unreadable list loads as empty.
export function parseActivity(stored: unknown): ActivityItem[] {
  if (!Array.isArray(stored)) return [];
  return stored
    .filter((x) => x && typeof x === "object" && typeof x.id === "string")
    .map((x) => ({ ...x, timestamp: new Date(x.timestamp) }));
}
