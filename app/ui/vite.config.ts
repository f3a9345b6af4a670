import { defineConfig, type Plugin, type Rollup } from "vite";
import react from "@vitejs/plugin-react";
import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";

// A build step on the page once the bundle is known.
function onBuiltPage(name: string, edit: (html: string, bundle: Rollup.OutputBundle) => string): Plugin {
  return { name, apply: "build", transformIndexHtml: { order: "post", handler: (html, ctx) => (ctx.bundle ? edit(html, ctx.bundle) : html) } };
}

// Whether This PC is set up through its checklist, said by the app in the
// page itself (one of two sections is shown): the set-up gate is then known
// before the first view is drawn (src/setup/distroApp.ts).
function thisPcSections(): Plugin {
  return onBuiltPage("quorrin-this-pc-sections", (html) =>
    html.replace(
      "</head>",
      `<!--quorrin-if:this-pc-distro <meta name="quorrin-this-pc" content="distro">--><!--quorrin-if:this-pc-own <meta name="quorrin-this-pc" content="own">-->\n  </head>`,
    ),
  );
}

// As many as ctest reserved for the run (4 by hand), never more than the
// CPUs less one.
function testWorkers(): number {
  const asked = Number(process.env.QUORRIN_TEST_VITEST_WORKERS);
  const most = Number.isInteger(asked) && asked > 0 ? asked : 4;
  return Math.max(1, Math.min(most, availableParallelism() - 1));
}

// The build output becomes the embedded asset table; the page must carry
// no inline script (the policy forbids them), so nothing is inlined.
export default defineConfig({
  base: "/",
  plugins: [react(), thisPcSections()],
  // Scripts in ASCII (other characters written as escapes): the engine
  // keeps a script's source in the page's heap, at two bytes a character
  // for the whole file as soon as one character is outside Latin-1.
  esbuild: { charset: "ascii" },
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      input: { index: fileURLToPath(new URL("index.html", import.meta.url)) },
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
  // A few workers, never more than the machine has CPUs to spare: the
  // runner gives each file's worker 5 s to start, which a dozen forks
  // starting at once beside the rest of the suite did not always get on a
  // loaded machine ("Timeout starting forks runner"). ctest reserves as many
  // of its slots as the run has workers (QUORRIN_TEST_VITEST_WORKERS, from
  // app/CMakeLists.txt); scripts/ui_vitest.mjs judges a start that overran
  // all the same.
  test: { include: ["src/**/*.test.ts", "src/**/*.test.tsx"], environment: "node", maxWorkers: testWorkers() },
});
