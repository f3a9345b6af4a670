// The release feed of the updater's tests: HTTPS on 127.0.0.1 with a
// certificate the test made, serving files of one folder, with faults.
//
//   node update_feed.mjs <folder> <cert.pem> <key.pem> <port file>
//
// GET /<path> answers <folder>/<path>. <folder>/faults.json, read at every
// request, may name a fault per path:
//   {"status": 404}            that status, no body
//   {"length": N}              declares N bytes, then ends the connection
//   {"generate": N}            N bytes of "MZ" and zeros, no declared length
//   {"stallAfter": N}          the first N bytes of the file, then silence
//   {"pieceMs": M, "pieces": K} the file in K pieces, M ms apart
// The port it listens on (from the kernel) is written to the port file.
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

const [root, cert, key, portFile] = process.argv.slice(2);

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  let faults = {};
  try {
    faults = JSON.parse(fs.readFileSync(path.join(root, "faults.json"), "utf8"));
  } catch {}
  const rel = decodeURIComponent(new URL(req.url, "https://x").pathname);
  const fault = faults[rel] || {};
  if (fault.status) {
    res.writeHead(fault.status);
    res.end();
    return;
  }
  if (fault.length !== undefined) {
    res.writeHead(200, { "Content-Length": String(fault.length) });
    res.write(Buffer.alloc(16));
    setTimeout(() => res.destroy(), 200);
    return;
  }
  if (fault.generate !== undefined) {
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    let left = fault.generate;
    const piece = Buffer.alloc(1 << 16);
    piece[0] = 0x4d;
    piece[1] = 0x5a;
    const more = () => {
      while (left > 0) {
        const n = Math.min(left, piece.length);
        left -= n;
        if (!res.write(piece.subarray(0, n))) return res.once("drain", more);
      }
      res.end();
    };
    more();
    return;
  }
  const file = path.join(root, rel);
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) {
    res.writeHead(404);
    res.end();
    return;
  }
  const body = fs.readFileSync(file);
  if (fault.stallAfter !== undefined) {
    res.writeHead(200, { "Content-Length": String(body.length) });
    res.write(body.subarray(0, fault.stallAfter));
    return;
  }
  if (fault.pieces) {
    res.writeHead(200, { "Content-Length": String(body.length) });
    const size = Math.ceil(body.length / fault.pieces);
    let at = 0;
    const next = () => {
      res.write(body.subarray(at, at + size));
      at += size;
      if (at >= body.length) res.end();
      else setTimeout(next, fault.pieceMs);
    };
    next();
    return;
  }
  res.writeHead(200, { "Content-Length": String(body.length) });
  res.end(body);
});
server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
