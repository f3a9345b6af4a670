import { defineConfig, type Plugin, type Rollup } from "vite";
import react from "@vitejs/plugin-react";
import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";

// The agents view's code is fetched as the page starts (src/apps.tsx),
// but only once the entry script has arrived and run: a second round of
// requests on every load. The page names it (and the chunks it imports,
// and its style sheet) up front, so the browser fetches them beside the
// entry script. The dynamic import then finds them there; nothing else
// changes. The Markdown renderer, which the view evaluates only after its
// first frame (src/chat/markdownLoad.ts), is fetched beside them too.
const EAGER_CHUNKS = ["/src/agents/AgentsRoot.tsx", "/src/chat/markdown.ts"];
function preloadEagerChunks(): Plugin {
  return {
    name: "quorrin-preload-eager-chunks",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return [];
        const entry = Object.values(bundle).find((c) => c.type === "chunk" && c.isEntry);
        const scripts: string[] = [];
        const styles: string[] = [];
        const visit = (file: string) => {
          const c = bundle[file];
          if (!c || c.type !== "chunk" || c === entry || scripts.includes(file)) return;
          scripts.push(file);
          for (const css of c.viteMetadata?.importedCss ?? []) if (!styles.includes(css)) styles.push(css);
          for (const dep of c.imports) visit(dep);
        };
        for (const id of EAGER_CHUNKS) {
          const c = Object.values(bundle).find((x) => x.type === "chunk" && x.isDynamicEntry && x.moduleIds.some((m) => m.endsWith(id)));
          if (!c) throw new Error(`the eager chunk of ${id} is not in the bundle`);
          visit(c.fileName);
        }
        return [
          ...scripts.filter((f) => !html.includes(`href="/${f}"`)).map((f) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${f}` }, injectTo: "head" as const })),
          ...styles.map((f) => ({ tag: "link", attrs: { rel: "preload", as: "style", crossorigin: true, href: `/${f}` }, injectTo: "head" as const })),
        ];
      },
    },
  };
}

// The terminal view's code (its chunk, the chunks it imports, its style
// sheet) and its font, named in a section of the page that the app shows
// only when the agent in front is a terminal agent (`<!--quorrin-if:
// terminal-front ...-->`): the browser then fetches them beside the
// entry, and the entry, seeing the section's mark, runs the view's code
// as it starts. The font is style.css's, put in the asset table by
// app/CMakeLists.txt.
const TERMINAL_VIEW = "/src/terminal/TerminalView.tsx";
const TERMINAL_FONT = "/fonts/JetBrainsMonoNLNerdFontMono-Regular.ttf";

// A build step on the page once the bundle is known.
function onBuiltPage(name: string, edit: (html: string, bundle: Rollup.OutputBundle) => string): Plugin {
  return { name, apply: "build", transformIndexHtml: { order: "post", handler: (html, ctx) => (ctx.bundle ? edit(html, ctx.bundle) : html) } };
}

function terminalFrontSection(): Plugin {
  return onBuiltPage("quorrin-terminal-front-section", (html, bundle) => {
    const view = Object.values(bundle).find((x) => x.type === "chunk" && x.isDynamicEntry && x.moduleIds.some((m) => m.endsWith(TERMINAL_VIEW)));
    if (!view || view.type !== "chunk") throw new Error(`the chunk of ${TERMINAL_VIEW} is not in the bundle`);
    const links: string[] = [];
    const seen = new Set<string>();
    const visit = (file: string) => {
      const c = bundle[file];
      if (!c || c.type !== "chunk" || c.isEntry || seen.has(file) || html.includes(`href="/${file}"`)) return;
      seen.add(file);
      links.push(`<link rel="modulepreload" crossorigin href="/${file}">`);
      for (const css of c.viteMetadata?.importedCss ?? []) links.push(`<link rel="preload" as="style" crossorigin href="/${css}">`);
      for (const dep of c.imports) visit(dep);
    };
    visit(view.fileName);
    links.push(`<link rel="preload" as="font" type="font/ttf" crossorigin href="${TERMINAL_FONT}">`);
    links.push(`<meta name="quorrin-terminal-front" content="1">`);
    return html.replace("</head>", `<!--quorrin-if:terminal-front ${links.join("")}-->\n  </head>`);
  });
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

// The page's first commands (the shell's settings, the agents document and
// the UI state, src/agents/earlyStart.ts) are asked by an entry of their
// own, named in the page before the main one: it and the few modules it
// imports are a small script that runs as soon as the page is parsed,
// where inside the main entry they waited for its whole script (React and
// the shell) to arrive and compile. The main entry imports the same
// modules, so the page holds one instance of each.
const EARLY_ENTRY = "early";
function earlyEntryFirst(): Plugin {
  return onBuiltPage("quorrin-early-entry-first", (html, bundle) => {
    const early = Object.values(bundle).find((c) => c.type === "chunk" && c.isEntry && c.name === EARLY_ENTRY);
    if (!early || early.type !== "chunk") throw new Error("the early entry is not in the bundle");
    const main = /<script type="module" crossorigin src="[^"]+"><\/script>/.exec(html);
    if (!main) throw new Error("the page names no main entry");
    const tags = [`<script type="module" crossorigin src="/${early.fileName}"></script>`];
    for (const dep of early.imports) if (!html.includes(`href="/${dep}"`)) tags.push(`<link rel="modulepreload" crossorigin href="/${dep}">`);
    return html.replace(main[0], `${tags.join("\n    ")}\n    ${main[0]}`);
  });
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
  plugins: [react(), preloadEagerChunks(), terminalFrontSection(), thisPcSections(), earlyEntryFirst()],
  // Scripts in ASCII (other characters written as escapes): the engine
  // keeps a script's source in the page's heap, at two bytes a character
  // for the whole file as soon as one character is outside Latin-1.
  esbuild: { charset: "ascii" },
  build: {
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      input: { index: fileURLToPath(new URL("index.html", import.meta.url)), [EARLY_ENTRY]: fileURLToPath(new URL("src/agents/earlyStart.ts", import.meta.url)) },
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
