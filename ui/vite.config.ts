import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The host embeds exactly four built files (page, script, stylesheet, icon),
// so everything is bundled into one script and one stylesheet, under the fixed
// keys the host serves them by.
export const SCRIPT_FILE = "assets/index-KBHrs9No.js";
export const STYLESHEET_FILE = "assets/index-2KHWkT5d.css";

export default defineConfig({
  plugins: [react()],
  // The service's base URL is fixed when the page is built; nothing at run time changes it.
  define: {
    __APP_API_BASE__: JSON.stringify(process.env.APP_API_BASE || "https://rivodazava.example/"),
  },
  base: "/",
  build: {
    outDir: process.env.UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT_FILE,
        // Any other asset keeps a hashed name, which the host's build step refuses.
        assetFileNames: (asset) => (asset.names.some((name) => name.endsWith(".css")) ? STYLESHEET_FILE : "assets/[name]-[hash][extname]"),
      },
    },
  },
  test: {
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["**/node_modules/**", "e2e/**"],
    setupFiles: ["testing/consoleErrors.ts"],
  },
});
