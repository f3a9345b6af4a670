import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output becomes the embedded asset table; the page must carry
// no inline script (the policy forbids them), so nothing is inlined.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  server: { port: 1422, strictPort: true },
  test: { include: ["src/**/*.test.ts", "src/**/*.test.tsx"], environment: "node" },
});
