import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The page in a real browser. Kept apart from the unit tests: it builds the
// page and drives Chromium, so it runs on its own command.
export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  test: {
    include: ["**/*.e2e.test.ts"],
    globalSetup: ["../testing/browser/globalSetup.ts"],
    setupFiles: ["../testing/consoleErrors.ts"],
    // One fake service serves every file, so files take turns.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
