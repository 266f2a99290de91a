// Builds the page into dist/ as the program embeds it: one document, one script, one
// stylesheet and the font files, all under assets/ with content hashes in their names.

import { defineConfig } from "vite";

export default defineConfig({
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // Fonts stay files of their own, so the stylesheet keeps pointing at them by name.
    assetsInlineLimit: 0,
    sourcemap: false,
    // With a single chunk there is nothing to preload, so the polyfill would be dead weight.
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
