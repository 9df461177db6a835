// The outside pages the help articles link to. They are settings of the
// build, kept here beside the pages other screens already name.
import { vendorPages } from "../triage/modelScreen/modelCatalog";
import { appSpecificPasswordPage } from "../accounts/onboarding/AccountsStep";

export const PRODUCT_SITE = "https://tandrel.app";

export const helpLinks = {
  support: `${PRODUCT_SITE}/support`,
  appSpecificPasswords: appSpecificPasswordPage,
  defaultModelKeys: vendorPages.anthropicKeys,
  otherModelKeys: vendorPages.openaiKeys,
  localModelServer: vendorPages.ollamaDownload,
} as const;

export type HelpLinkName = keyof typeof helpLinks;
