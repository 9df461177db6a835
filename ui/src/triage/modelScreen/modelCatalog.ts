// The providers a user can choose, their models, the help for getting a key
// and the plain-language reading of a failed model check.
import type { ModelSettings } from "../settings/settings";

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
    keyPrefix: "sk-ant-",
  },
  {
    provider: "openai",
    label: "OpenAI",
    description: "Uses GPT-5 Mini by default for strong, efficient classification.",
    models: ["gpt-5-mini", "gpt-5", "gpt-4o-mini", "gpt-4o"],
    keyPrefix: "sk-",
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
} as const;

export type VendorPage = keyof typeof vendorPages;

export interface KeyHelpGuide {
  title: string;
  summary: string;
  costNote: string;
  primary: { label: string; page: VendorPage };
}

export const keyHelpGuides: Record<string, KeyHelpGuide> = {
  anthropic: {
    title: "How to get an Anthropic (Claude) API key",
    summary:
      "An API key is a password-like string that lets Tandrel ask Claude to sort your email. You create it once, on Anthropic's website, and paste it here.",
    costNote: "Claude Haiku costs about $0.01 per 1,000 emails. $5 of credit lasts most people months.",
    primary: { label: "Open the Anthropic Console", page: "anthropicKeys" },
  },
  openai: {
    title: "How to get an OpenAI API key",
    summary:
      "An API key is a password-like string that lets Tandrel ask GPT to sort your email. You create it once, on OpenAI's website, and paste it here.",
    costNote: "GPT-5 Mini is Tandrel's recommended balance of classification quality and cost. $5 of credit lasts most people months.",
    primary: { label: "Open the OpenAI dashboard", page: "openaiKeys" },
  },
  ollama: {
    title: "How to install Ollama",
    summary:
      "Ollama runs the AI model on your own computer. There is no key, no account, and no bill — your email never leaves the machine.",
    costNote: "Free. The only cost is the one-time model download (a few GB) and slower classification than the cloud.",
    primary: { label: "Download Ollama", page: "ollamaDownload" },
  },
};

export interface ModelErrorExplanation {
  message: string;
  link?: { url: VendorPage; label: string };
}

const PERMISSION = ["model_not_found", "does not have access", "model is not permitted", "not allowed to use model", "not allowed to access model", "no access to model"];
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
  if (has(m, PERMISSION)) {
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
