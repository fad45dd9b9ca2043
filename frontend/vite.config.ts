/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is served from the shell's own scheme, so everything must load from files of the build: no inlined
// data URLs and no modulepreload helper injected into the page as inline script.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2020",
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
