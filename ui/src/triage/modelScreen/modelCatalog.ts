// The providers a user can choose, their models, the help for getting a key
// and the plain-language reading of a failed model check.
import type { ModelSettings } from "../settings/settings";
import { isModelPermissionError } from "../modelClient/unusableModels";

export const ANTHROPIC_KEY_PREFIX = "sk-ant-";
export const OPENAI_KEY_PREFIX = "sk-";

export interface ProviderEntry {
  provider: "anthropic" | "openai" | "ollama";
  label: string;
  description: string;
  models: string[];
  keyPrefix?: string;
}

export const providerCatalog: readonly ProviderEntry[] = [
  {
    provider: "anthropic",
    label: "Anthropic",
    description: "Uses Claude Haiku: fast, cheap, and accurate. ~$0.01 per 1,000 emails.",
    models: ["claude-haiku-4-5-20251001", "claude-sonnet-4-6", "claude-opus-4-8"],
    keyPrefix: ANTHROPIC_KEY_PREFIX,
  },
  {
    provider: "openai",
    label: "OpenAI",
    description: "Uses GPT-5 Mini by default for strong, efficient classification.",
    models: ["gpt-5-mini", "gpt-5", "gpt-4o-mini", "gpt-4o"],
    keyPrefix: OPENAI_KEY_PREFIX,
  },
  { provider: "ollama", label: "Ollama", description: "Runs entirely on your machine. No API key needed.", models: [] },
];

export const providerEntry = (provider: string) => providerCatalog.find((p) => p.provider === provider) ?? providerCatalog[0];

export function switchProvider(settings: ModelSettings, provider: string): ModelSettings {
  const models = providerEntry(provider).models;
  return { ...settings, provider, model: models[0] ?? settings.model };
}

// Vendor pages are settings, kept together here.
export const vendorPages = {
  anthropicKeys: "https://console.anthropic.com/settings/keys",
  anthropicBilling: "https://console.anthropic.com/settings/billing",
  openaiKeys: "https://platform.openai.com/api-keys",
  openaiBilling: "https://platform.openai.com/settings/organization/billing/overview",
  openaiProjectKeys: "https://platform.openai.com/settings/organization/projects",
  ollamaDownload: "https://ollama.com/download",
  anthropicHome: "https://console.anthropic.com",
  openaiHome: "https://platform.openai.com",
  ollamaHome: "https://ollama.com",
  keyHelp: "https://tandrel.app/help/getting-an-api-key",
} as const;

export type VendorPage = keyof typeof vendorPages;

export interface KeyHelpStep {
  text: string;
  link?: { label: string; page: VendorPage };
  command?: string;
}

export interface KeyHelpGuide {
  title: string;
  summary: string;
  costNote: string;
  primary: { label: string; page: VendorPage };
  keyPrefix?: string;
  helpPage: VendorPage;
  steps: KeyHelpStep[];
}

const copyOnce = (prefix: string): KeyHelpStep => ({
  text: `Copy the key (it starts with ${prefix}), paste it above, and copy it before you close the dialog: it is shown only once.`,
});

export const keyHelpGuides: Record<string, KeyHelpGuide> = {
  anthropic: {
    title: "How to get an Anthropic (Claude) API key",
    summary:
      "An API key is a password-like string that lets Tandrel ask Claude to sort your email. You create it once, on Anthropic's website, and paste it here.",
    costNote: "Claude Haiku costs about $0.01 per 1,000 emails. $5 of credit lasts most people months.",
    primary: { label: "Open the Anthropic Console", page: "anthropicKeys" },
    keyPrefix: ANTHROPIC_KEY_PREFIX,
    helpPage: "keyHelp",
    steps: [
      { text: "Create a free account (or sign in) at", link: { label: "console.anthropic.com", page: "anthropicHome" } },
      {
        text: "Add a small amount of credit under Settings → Billing — Anthropic requires a funded balance before a key will work:",
        link: { label: "Open billing", page: "anthropicBilling" },
      },
      { text: "Go to Settings → API Keys and click Create Key:", link: { label: "Open API keys", page: "anthropicKeys" } },
      copyOnce(ANTHROPIC_KEY_PREFIX),
    ],
  },
  openai: {
    title: "How to get an OpenAI API key",
    summary:
      "An API key is a password-like string that lets Tandrel ask GPT to sort your email. You create it once, on OpenAI's website, and paste it here.",
    costNote: "GPT-5 Mini is Tandrel's recommended balance of classification quality and cost. $5 of credit lasts most people months.",
    primary: { label: "Open the OpenAI dashboard", page: "openaiKeys" },
    keyPrefix: OPENAI_KEY_PREFIX,
    helpPage: "keyHelp",
    steps: [
      { text: "Create a free account (or sign in) at", link: { label: "platform.openai.com", page: "openaiHome" } },
      {
        text: "Add a payment method and buy credit — a new OpenAI account has no balance, and keys fail without one:",
        link: { label: "Open billing", page: "openaiBilling" },
      },
      { text: "Go to API keys and click Create new secret key:", link: { label: "Open API keys", page: "openaiKeys" } },
      {
        text: "When creating or editing the key, allow GPT-5 Mini (recommended). Tandrel will show only the models the finished key can access. If your organization restricts models, ask its owner to enable your preferred model:",
        link: { label: "Open project API keys", page: "openaiProjectKeys" },
      },
      copyOnce(OPENAI_KEY_PREFIX),
    ],
  },
  ollama: {
    title: "How to install Ollama",
    summary:
      "Ollama runs the AI model on your own computer. There is no key, no account, and no bill — your email never leaves the machine.",
    costNote: "Free. The only cost is the one-time model download (a few GB) and slower classification than the cloud.",
    primary: { label: "Download Ollama", page: "ollamaDownload" },
    helpPage: "keyHelp",
    steps: [
      { text: "Download and install Ollama from", link: { label: "ollama.com", page: "ollamaHome" } },
      { text: "Open the Ollama app once — a llama icon appears in your panel." },
      { text: "Open a terminal and download a model:", command: "ollama pull qwen3" },
      { text: "Type that same model name (qwen3) in the field above." },
    ],
  },
};

export interface ModelErrorExplanation {
  message: string;
  link?: { url: VendorPage; label: string };
}

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

export function explainModelError(provider: string, message: string): ModelErrorExplanation {
  const m = message.toLowerCase();
  if (provider === "ollama") {
    if (has(m, ["connection", "refused", "failed to fetch", "11434"])) {
      return {
        message: "Tandrel couldn't reach Ollama on your machine. Make sure the Ollama app is running, then try again.",
        link: { url: "ollamaDownload", label: "Download Ollama" },
      };
    }
    if (has(m, ["not found", "no such model", "model"])) {
      return { message: "Ollama doesn't have that model yet. Run `ollama pull qwen3` in Terminal, then use that exact name here." };
    }
    return { message };
  }
  const guide = keyHelpGuides[provider] ?? keyHelpGuides.anthropic;
  const primary = { url: guide.primary.page, label: guide.primary.label };
  const label = providerEntry(provider).label;
  if (m.includes("api key is required")) {
    return { message: "Paste your API key above before continuing, or switch to Ollama to run the model locally for free.", link: primary };
  }
  if (has(m, ["credit balance is too low", "insufficient_quota", "exceeded your current quota", "billing"])) {
    return {
      message: `Your ${label} account has no credit. Add a few dollars in the provider's billing settings, then try again.`,
      link:
        provider === "anthropic"
          ? { url: "anthropicBilling", label: "Open Anthropic billing" }
          : { url: "openaiBilling", label: "Open OpenAI billing" },
    };
  }
  if (isModelPermissionError(m)) {
    return {
      message:
        "This API key is valid, but OpenAI will not let it use the selected model. The model list comes from your organization, while model permissions are set per project and per key, so a listed model can still be blocked. Choose another model above, or enable this one in your OpenAI project’s API-key permissions and use Refresh.",
      link: provider === "openai" ? { url: "openaiProjectKeys", label: "Manage OpenAI key permissions" } : primary,
    };
  }
  if (has(m, ["401", "invalid_api_key", "incorrect api key", "invalid x-api-key", "authentication"])) {
    return {
      message: "That key was rejected. Copy it again from the provider — keys are shown only once, and a partial paste will not work.",
      link: primary,
    };
  }
  if (has(m, ["network", "failed to fetch", "dns", "timed out"])) {
    return { message: "Tandrel couldn't reach the provider. Check your internet connection and try again." };
  }
  return { message };
}

export function modelErrorLinkUrl(link: VendorPage, _provider: string): string {
  return vendorPages[link];
}

// US dollars per million tokens.
export const modelPrices: Record<string, { input: number; output: number }> = {
  "claude-haiku-4-5-20251001": { input: 0.8, output: 4 },
  "claude-sonnet-4-6": { input: 3, output: 15 },
  "claude-opus-4-8": { input: 5, output: 25 },
  "gpt-4o-mini": { input: 0.15, output: 0.6 },
  "gpt-4o": { input: 5, output: 15 },
  "gpt-5-mini": { input: 0.25, output: 2 },
  "gpt-5": { input: 1.25, output: 10 },
};

export function estimateCost(inputTokens: number, outputTokens: number, model: string): number {
  const price = Object.prototype.hasOwnProperty.call(modelPrices, model) ? modelPrices[model] : undefined;
  if (!price) return 0;
  return (inputTokens / 1_000_000) * price.input + (outputTokens / 1_000_000) * price.output;
}

export function formatCost(dollars: number): string {
  if (dollars === 0) return "$0.00";
  if (dollars < 0.0001) return "< $0.0001";
  if (dollars < 0.01) return `$${dollars.toFixed(4)}`;
  if (dollars < 1) return `$${dollars.toFixed(3)}`;
  return `$${dollars.toFixed(2)}`;
}

export function formatTokens(count: number): string {
  if (count >= 1_000_000) return `${(count / 1_000_000).toFixed(2)}M`;
  if (count >= 1_000) return `${(count / 1_000).toFixed(1)}K`;
  return String(Math.round(count));
}

export type KeyFormatCheck = { status: "ok" } | { status: "empty" } | { status: "warning"; message: string };

export function checkKeyFormat(provider: string, key: string): KeyFormatCheck {
  const k = key.trim();
  if (provider === "ollama") return { status: "ok" };
  if (k === "") return { status: "empty" };
  const warn = (message: string): KeyFormatCheck => ({ status: "warning", message });
  if (provider === "anthropic" && k.startsWith(OPENAI_KEY_PREFIX) && !k.startsWith(ANTHROPIC_KEY_PREFIX)) {
    return warn(`That looks like an OpenAI key. Switch the provider to OpenAI, or paste an Anthropic key (it starts with ${ANTHROPIC_KEY_PREFIX}).`);
  }
  if (provider === "openai" && k.startsWith(ANTHROPIC_KEY_PREFIX)) {
    return warn(`That looks like an Anthropic key. Switch the provider to Anthropic, or paste an OpenAI key (it starts with ${OPENAI_KEY_PREFIX}).`);
  }
  const entry = providerEntry(provider);
  if (entry.keyPrefix && !k.startsWith(entry.keyPrefix)) {
    return warn(`${entry.label} keys start with ${entry.keyPrefix}. Double-check you copied the whole key.`);
  }
  if (k.length < 20) return warn("That key looks too short — copy the entire value from the provider.");
  if (/\s/.test(k)) return warn("Your key has a space or line break in the middle of it. Copy the key again in one piece.");
  return { status: "ok" };
}

const EXCLUDED_MODEL_WORDS = ["audio", "realtime", "transcribe", "tts", "image", "search", "instruct", "codex"];
const PREFERRED_OPENAI_MODELS = ["gpt-5-mini", "gpt-5", "gpt-5-nano", "gpt-4o-mini", "gpt-4o"];
// Made on first use: a collator loads the engine's collation data, which
// nothing else at start needs (about 0.7 MB of the page's memory).
let naturalCollator: Intl.Collator | undefined;

export function filterOpenAiModels(ids: readonly string[]): string[] {
  const kept = [
    ...new Set(
      ids.filter((id) => {
        const l = id.toLowerCase();
        return l.startsWith("gpt-") && !EXCLUDED_MODEL_WORDS.some((w) => l.includes(w));
      }),
    ),
  ];
  const preferred = PREFERRED_OPENAI_MODELS.filter((id) => kept.includes(id));
  const collator = (naturalCollator ??= new Intl.Collator("en", { numeric: true }));
  const others = kept.filter((id) => !PREFERRED_OPENAI_MODELS.includes(id)).sort((a, b) => collator.compare(b, a));
  return [...preferred, ...others];
}
