// The core commands the Inbox Cleaner and the Subscriptions screen call,
// behind one small layer so the engine can run against a fake.
import {
  autoUnsubscribe,
  cancelAutomaticUnsubscribes,
  cancelUnsubscribeSubscription,
  unsubscribeSubscription,
  type AutoUnsubscribeArgs as CoreAutoUnsubscribeArgs,
  type AutoUnsubscribeResponse,
  type UnsubscribeSubscriptionArgs as CoreUnsubscribeSubscriptionArgs,
  type UnsubscribeSubscriptionResponse,
} from "../commands";
import { callCore } from "../../shared/core";
import type { MailActionRequest } from "../../triage/execution/execution";
import type { ModelSettings } from "../../triage/settings/settings";

// The core's arguments, with what this layer adds or holds more strictly.
export type MailActionArgs = Omit<MailActionRequest, "provider" | "email" | "origin" | "action" | "applyToThread"> & {
  action: string;
  applyToThread: boolean;
};

export type AutoUnsubscribeArgs = Omit<CoreAutoUnsubscribeArgs, "modelConfig" | "applyToThread" | "onFailure"> & {
  modelConfig: ModelSettings;
  applyToThread: boolean;
  onFailure: "trash" | "leave";
  // Spam-type categories and unauthenticated senders are never visited.
  category?: string | null;
  inboundAuthenticated?: boolean | null;
};

export type AutoUnsubscribeAnswer = AutoUnsubscribeResponse;

export type UnsubscribeSubscriptionArgs = Omit<CoreUnsubscribeSubscriptionArgs, "modelConfig"> & { modelConfig: ModelSettings };

export type UnsubscribeSubscriptionAnswer = UnsubscribeSubscriptionResponse;

export interface CleanerCommands {
  applyMailAction(args: MailActionArgs): Promise<unknown>;
  autoUnsubscribe(args: AutoUnsubscribeArgs): Promise<AutoUnsubscribeAnswer>;
  cancelAutomaticUnsubscribes(): Promise<unknown>;
}

export interface SubscriptionCommands {
  unsubscribeSubscription(args: UnsubscribeSubscriptionArgs): Promise<UnsubscribeSubscriptionAnswer>;
  cancelUnsubscribeSubscription(): Promise<unknown>;
  updateAccountPreferences(id: string, autoUnsubscribeEnabled: boolean | null): Promise<unknown>;
}

const modelConfigOf = (m: ModelSettings) => ({ provider: m.provider, apiKey: m.apiKey, model: m.model, ollamaModel: m.ollamaModel });

const CLEANER_GROUP = "inbox-cleaner";

export const coreCleanerCommands: CleanerCommands = {
  applyMailAction: (args) => callCore("apply_mail_action", { ...args }),
  // Through the shared two-at-a-time gate. The engine carries out the follow-up
  // action itself, so the core is told to leave the message as it is.
  autoUnsubscribe: async ({ category, inboundAuthenticated, ...args }) => {
    const outcome = await autoUnsubscribe(
      { ...args, modelConfig: modelConfigOf(args.modelConfig) },
      { postAction: null, category, inboundAuthenticated, group: CLEANER_GROUP },
    );
    // Nothing was tried (a cancel, the core's backlog): an unsubscribe
    // failure, not a message handled.
    if (!outcome.attempted) throw outcome.reason;
    return outcome.response;
  },
  // Only the Cleaner's own: the live triage's unsubscribes go on.
  cancelAutomaticUnsubscribes: () => cancelAutomaticUnsubscribes(CLEANER_GROUP),
};

export const coreSubscriptionCommands: SubscriptionCommands = {
  unsubscribeSubscription: (args) => unsubscribeSubscription({ ...args, modelConfig: modelConfigOf(args.modelConfig) }),
  cancelUnsubscribeSubscription: () => cancelUnsubscribeSubscription(),
  updateAccountPreferences: (id, autoUnsubscribeEnabled) => callCore("update_account_preferences", { id, autoUnsubscribeEnabled }),
};
