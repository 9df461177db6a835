// Message bodies of briefings: capture, the block form and its rendering.
export * from "./blocks";
export * from "./capture";
export * from "./render";
export { safeLinkHref } from "./safeLink";
