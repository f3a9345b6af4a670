import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output becomes the embedded asset table; the page must carry
// no inline script (the policy forbids them), so nothing is inlined.
export default defineConfig({
  base: "/",
  plugins: [react()],
  // Scripts in ASCII (other characters written as escapes): the engine
  // keeps a script's source in the page's heap, at two bytes a character
  // for the whole file as soon as one character is outside Latin-1.
  esbuild: { charset: "ascii" },
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: {
        // The terminal emulator and its views share one chunk, which the
        // bundler would name after its first module: it is the Terminal
        // chunk, with its style sheet, loaded on demand.
        chunkFileNames: (chunk) => (chunk.name === "fonts" ? "assets/Terminal-[hash].js" : "assets/[name]-[hash].js"),
        assetFileNames: (asset) =>
          (asset.names ?? []).includes("fonts.css") ? "assets/Terminal-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1422, strictPort: true },
  // A few workers: the runner gives each worker 5 s to start, which a
  // dozen forks starting at once beside the rest of the suite did not always
  // get on a loaded machine ("Timeout starting forks runner").
  test: { include: ["src/**/*.test.ts", "src/**/*.test.tsx"], environment: "node", maxWorkers: 4 },
});
