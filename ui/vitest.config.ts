// Two test sets: the page's logic in Node, and the built page driven in chromium.

import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    projects: [
      { test: { name: "logic", include: ["src/**/*.test.ts"], environment: "node" } },
      {
        test: {
          name: "page",
          include: ["tests/**/*.test.ts"],
          environment: "node",
          testTimeout: 30_000,
          hookTimeout: 60_000,
          // One browser serves the whole file; the files themselves need not run side by side.
          fileParallelism: false,
        },
      },
    ],
  },
});
