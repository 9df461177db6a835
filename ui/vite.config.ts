import { loadEnv } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import packageJson from "./package.json" with { type: "json" };

// Pictures stay files (never data URLs) so the packed table holds each one
// under its own path; the page may not run inline script.
export default defineConfig(({ mode }) => {
  // Build settings handed in by the build (config/CMakeLists.txt).
  const env = loadEnv(mode, ".", "TANDREL_ANALYTICS_");
  return {
    plugins: [react()],
    define: {
      __TANDREL_VERSION__: JSON.stringify(packageJson.version),
      __TANDREL_ANALYTICS_PROJECT_KEY__: JSON.stringify(env.TANDREL_ANALYTICS_PROJECT_KEY ?? ""),
      __TANDREL_ANALYTICS_HOST__: JSON.stringify(env.TANDREL_ANALYTICS_HOST ?? ""),
    },
    base: "/",
    build: {
      outDir: "dist",
      emptyOutDir: true,
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      target: "es2022",
    },
    test: {
      environment: "jsdom",
      include: ["src/**/*.test.{ts,tsx}"],
      // Screen-level tests walk whole flows; on a loaded machine the default
      // 5 s is too short for them.
      testTimeout: 20_000,
    },
  };
});
