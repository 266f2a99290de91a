// Builds the page into dist/ as the program embeds it: one document, one script, one
// stylesheet and the font files, all under assets/ with content hashes in their names. The page
// is written against React's interface and runs on Preact's compatibility layer, which does the
// same for this page at a tenth of the script, so the web view parses and keeps far less.

import { defineConfig } from "vite";

export default defineConfig({
  esbuild: { jsx: "automatic" },
  resolve: {
    alias: [
      { find: /^react$/, replacement: "preact/compat" },
      { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
      { find: /^react\/jsx-runtime$/, replacement: "preact/jsx-runtime" },
    ],
  },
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
