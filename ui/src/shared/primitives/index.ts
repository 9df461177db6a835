// The shared interface primitives every screen imports.
export { accountMode, isLearningAccount } from "./accountMode";
export { PRIVATE_CLASS, maskPrivate, markPrivate, markPrivateDetails } from "./privacy";
export { ConfirmDialog, type ConfirmDialogProps } from "./ConfirmDialog";
export { ModalFrame, type ModalFrameProps } from "./ModalFrame";
export { ToggleSwitch, type ToggleSwitchProps } from "./ToggleSwitch";
export {
  ProviderIcon,
  ProviderBadge,
  ProviderChoiceButton,
  providerName,
  providerNames,
  providerIcons,
  gmailIconUrl,
} from "./providers";
export { SearchField, type SearchFieldProps } from "./SearchField";
export { useDialogKeys } from "./useDialogKeys";
export { refocus, remember } from "./refocus";
