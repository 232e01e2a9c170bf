import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The host embeds exactly four built files (page, script, stylesheet, icon),
// so everything is bundled into one script and one stylesheet.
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
    rollupOptions: { output: { assetFileNames: "assets/index-[hash][extname]" } },
  },
  test: {
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "e2e/**"],
  },
});
