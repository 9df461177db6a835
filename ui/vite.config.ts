import { loadEnv, type Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import packageJson from "./package.json" with { type: "json" };

// The entry loads the frame with a dynamic import so that the start-up reads
// leave first; the page still fetches the frame's chunk at once, beside the
// entry, instead of only after the entry has run.
function preloadFrame(frameModule: string): Plugin {
  return {
    name: "tandrel-preload-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {});
        const frame = chunks.find((c) => c.type === "chunk" && c.facadeModuleId?.endsWith(frameModule));
        // A renamed frame module must not quietly lose its preload.
        if (!frame || frame.type !== "chunk") throw new Error(`${frameModule} is not a chunk of the build`);
        return [frame.fileName, ...frame.imports.filter((f) => !ctx.chunk || f !== ctx.chunk.fileName)].map((file) => ({
          tag: "link",
          attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// Pictures stay files (never data URLs) so the packed table holds each one
// under its own path; the page may not run inline script.
export default defineConfig(({ mode }) => {
  // Build settings handed in by the build (config/CMakeLists.txt).
  const env = loadEnv(mode, ".", "TANDREL_ANALYTICS_");
  return {
    plugins: [react(), preloadFrame("/src/app/boot.tsx")],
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
      // Script text with a single character beyond Latin-1 is held by the
      // web view at two bytes a character for as long as the page lives;
      // escaped, the same strings cost one.
      rolldownOptions: { output: { charset: "ascii" } },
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
