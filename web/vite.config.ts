import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { readdirSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";

const here = import.meta.dirname;
const pagesDir = resolve(here, "pages");

// Every HTML document under pages/ is one route of the export; its key in the
// output is its path below pages/ ("/dashboard/index.html", "/splash.html").
function htmlInputs(dir: string, out: Record<string, string> = {}): Record<string, string> {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) htmlInputs(full, out);
    else if (name.endsWith(".html")) {
      const rel = relative(pagesDir, full).replace(/\\/g, "/");
      out[rel.replace(/\.html$/, "").replace(/\//g, "_") || "index"] = full;
    }
  }
  return out;
}

// The documents live under pages/ in the source tree; the export keeps them at the root.
function flattenPages(): Plugin {
  return {
    name: "tessoray-flatten-pages",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const [key, item] of Object.entries(bundle)) {
        if (item.type === "asset" && item.fileName.startsWith("pages/")) {
          item.fileName = item.fileName.slice("pages/".length);
          delete bundle[key];
          bundle[item.fileName] = item;
        }
      }
    },
  };
}

export default defineConfig({
  root: here,
  base: "/",
  publicDir: resolve(here, "public"),
  plugins: [react(), flattenPages()],
  build: {
    outDir: resolve(here, "dist"),
    emptyOutDir: true,
    assetsDir: "_next/static",
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: htmlInputs(pagesDir),
      output: {
        // The splash is plain markup with one small script and one style sheet at fixed names.
        entryFileNames: (chunk) =>
          chunk.name === "splash" ? "splash.js" : "_next/static/chunks/[name]-[hash].js",
        chunkFileNames: "_next/static/chunks/[name]-[hash].js",
        // The libraries every page shares (React, zustand) in one chunk of their own.
        manualChunks: (id) => (id.includes("/node_modules/") ? "vendor" : undefined),
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n === "splash.css")
            ? "splash.css"
            : (asset.names ?? []).some((n) => n.endsWith(".css"))
              ? "_next/static/chunks/[name]-[hash][extname]"
              : "_next/static/media/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    // Limits for a case that never ends, not for a slow machine (src/testing/setup.ts).
    setupFiles: ["src/testing/setup.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
