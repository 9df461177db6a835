import { readStoredText, writeStoredText } from "../shared/storage/localJson";

const KEY = "tandrel:briefingsNewBadgeDismissed";

export const isBriefingsBadgeShown = () => readStoredText(KEY) !== "true";
export const dismissBriefingsBadge = () => writeStoredText(KEY, "true");
