// A folder of files served over HTTPS on 127.0.0.1 for a test
// (tests/fakes/update_feed.mjs), its CA and server certificate made by
// openssl for the run. A program trusts it through `ca` (curl through
// CURL_CA_BUNDLE).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { waitFor } from "./quorrin.mjs";

const FEED = new URL("../fakes/update_feed.mjs", import.meta.url).pathname;

export async function httpsFeed(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const www = join(dir, "www");
  mkdirSync(www);
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: dir, stdio: "ignore" });
  writeFileSync(join(dir, "san.ext"), "subjectAltName=IP:127.0.0.1\n");
  run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=quorrin test feed CA", "-keyout", "ca.key", "-out", "ca.pem"]);
  run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "key.pem", "-out", "req.csr"]);
  run("openssl", ["x509", "-req", "-in", "req.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "1", "-extfile", "san.ext", "-out", "cert.pem"]);
  const server = spawn(process.execPath, [FEED, www, join(dir, "cert.pem"), join(dir, "key.pem"), join(dir, "port")], { stdio: "ignore" });
  const port = Number(await waitFor(() => existsSync(join(dir, "port")) && readFileSync(join(dir, "port"), "utf8"), "the feed's port"));
  return {
    dir,
    www,
    port,
    ca: join(dir, "ca.pem"),
    url: (rel) => `https://127.0.0.1:${port}/${rel}`,
    // The file served at /`rel`.
    put: (rel, bytes) => {
      mkdirSync(dirname(join(www, rel)), { recursive: true });
      writeFileSync(join(www, rel), bytes);
    },
    stop: () => {
      server.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
