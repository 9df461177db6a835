// The core's saved-scan command for interface tests: one file's worth of
// text in memory, answered in the core's shapes.
export function fakeSavedScanCommand() {
  const store = {
    text: null as string | null,
    command(args: Record<string, unknown>) {
      if (args.op === "read") return store.text === null ? { state: "absent" } : { state: "stored", text: store.text };
      if (args.op === "save") {
        store.text = String(args.text);
        return null;
      }
      if (args.op === "remove") {
        store.text = null;
        return null;
      }
      throw `invalid args \`op\` for command \`inbox_cleaner_saved_scan\`: expected read, save or remove`;
    },
  };
  return store;
}
