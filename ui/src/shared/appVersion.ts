// The interface's own version, stamped in from its package at build time.
declare const __TANDREL_VERSION__: string;

export const APP_VERSION: string = __TANDREL_VERSION__;
