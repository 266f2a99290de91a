// Two test sets: the page's logic in Node, and the built page driven in chromium.

import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    // One browser serves a whole file of the page's tests; the files themselves need not run side
    // by side. Vitest takes this for every project or none, and the logic files are few.
    fileParallelism: false,
    projects: [
      { test: { name: "logic", include: ["src/**/*.test.ts"], environment: "node" } },
      {
        test: {
          name: "page",
          include: ["tests/**/*.test.ts"],
          environment: "node",
          testTimeout: 30_000,
          hookTimeout: 60_000,
        },
      },
    ],
  },
});
