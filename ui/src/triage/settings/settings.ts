// The interface settings and model settings records with their defaults; the
// frame reads and stores them, screens edit them.

import { finite, flag, nullable, oneOf, optional, record, ShapeError, text as textShape, withValidFields, type Guard } from "../../shared/storage/shape";

export type ModelProvider = "anthropic" | "openai" | "ollama";

export interface InterfaceSettings {
  markAsReadByDefault: boolean;
  markAsReadNoMatterWhat: boolean;
  autoUnsubscribeByDefault: boolean;
  spamhausEnabled: boolean;
  postUnsubscribeAction: string | null;
  postUnsubscribeFolder?: string;
  gmailApplyActionsToThread: boolean;
  unsubscribeFailureAction: "leave" | "trash";
  demoMode?: boolean;
  [key: string]: unknown;
}

export const defaultInterfaceSettings: InterfaceSettings = {
  markAsReadByDefault: false,
  markAsReadNoMatterWhat: false,
  autoUnsubscribeByDefault: false,
  spamhausEnabled: true,
  postUnsubscribeAction: "archive",
  gmailApplyActionsToThread: false,
  unsubscribeFailureAction: "leave",
};

// The type of every known setting; other keys pass as they stand.
export const interfaceSettingFields: Record<string, Guard<unknown>> = {
  markAsReadByDefault: flag,
  markAsReadNoMatterWhat: flag,
  autoUnsubscribeByDefault: flag,
  spamhausEnabled: flag,
  postUnsubscribeAction: nullable(textShape),
  postUnsubscribeFolder: textShape,
  gmailApplyActionsToThread: flag,
  unsubscribeFailureAction: oneOf("leave", "trash"),
  demoMode: flag,
};

// Stored settings over the defaults. A known setting of the wrong type is
// dropped (handed to `onDrop`) and its default used.
export function mergeInterfaceSettings(stored: unknown, onDrop?: (e: ShapeError) => void): InterfaceSettings {
  const obj = withValidFields(stored, interfaceSettingFields, "settings", onDrop);
  return { ...defaultInterfaceSettings, ...(obj as Partial<InterfaceSettings>) };
}

export interface ModelSettings {
  provider: ModelProvider | string;
  apiKey: string;
  model: string;
  ollamaModel: string;
  classificationBudgetPerHour?: number;
}

const modelSettingFields: Record<string, Guard<unknown>> = {
  provider: textShape,
  apiKey: textShape,
  model: textShape,
  ollamaModel: textShape,
  classificationBudgetPerHour: finite,
};

// A model record whose known fields each have their type; others pass.
export const modelSettingsShape = record(
  Object.fromEntries(Object.entries(modelSettingFields).map(([k, g]) => [k, optional(g)])),
  { keepOthers: true },
);

// A stored model record with each mistyped field left out (and handed to
// `onDrop`); null when there is none.
export function storedModelSettings(stored: unknown, onDrop?: (e: ShapeError) => void): Partial<ModelSettings> | null {
  if (stored === undefined || stored === null) return null;
  return withValidFields(stored, modelSettingFields, "modelConfig", onDrop) as Partial<ModelSettings>;
}

export const defaultModelSettings: ModelSettings = {
  provider: "anthropic",
  apiKey: "",
  model: "claude-haiku-4-5-20251001",
  ollamaModel: "qwen3",
  classificationBudgetPerHour: 500,
};

export function clampBudgetPerHour(value: unknown): number {
  const n = typeof value === "string" ? Number(value) : typeof value === "number" ? value : NaN;
  if (!Number.isFinite(n) || n <= 0) return 500;
  return Math.min(100_000, Math.max(1, Math.round(n)));
}

const text = (v: unknown, fallback: string) => (typeof v === "string" ? v.trim() : fallback);

export function normalizeModelSettings(settings: Partial<ModelSettings> | null | undefined): ModelSettings {
  const s = { ...defaultModelSettings, ...(settings ?? {}) };
  return {
    ...s,
    provider: typeof s.provider === "string" ? s.provider : defaultModelSettings.provider,
    apiKey: text(s.apiKey, ""),
    model: text(s.model, defaultModelSettings.model),
    ollamaModel: text(s.ollamaModel, defaultModelSettings.ollamaModel),
    classificationBudgetPerHour: clampBudgetPerHour(s.classificationBudgetPerHour),
  };
}

// The name the sidebar shows: the local model for Ollama, else the cloud one.
export function modelDisplayName(settings: Pick<ModelSettings, "provider" | "model" | "ollamaModel">): string {
  if (settings.provider === "ollama") return settings.ollamaModel.trim() || "no model set";
  return settings.model;
}

const modelProviderLabels: Record<string, string> = { anthropic: "Anthropic", openai: "OpenAI", ollama: "Ollama" };

export const modelProviderLabel = (provider: string) => modelProviderLabels[provider] ?? provider;
