// Composition, summary and tray surfacing of briefings, for the scheduler
// and the Briefings screen.
export * from "./compose";
export * from "./summary";
export * from "./surface";
