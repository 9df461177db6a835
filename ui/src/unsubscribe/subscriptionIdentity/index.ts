// Subscription grouping and identity: one implementation for every screen.
export * from "./grouping";
export * from "./groupKey";
export * from "./identity";
