// A bare WebSocket client of the app's event socket for terminal_bench: the
// same frames the page sends, from outside the browser, so the bench can
// tell the app's share of a keystroke from the browser's. Text frames only,
// as the app sends them (whole, unfragmented); client frames are masked.
import { connect } from "node:net";
import { randomBytes } from "node:crypto";

export function plainSocket(url, key) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const sock = connect(Number(u.port), u.hostname);
    sock.setNoDelay(true);
    let buf = Buffer.alloc(0);
    let open = false;
    const listeners = [];
    sock.once("error", reject);
    sock.on("connect", () => {
      sock.write([
        "GET /events HTTP/1.1", `Host: ${u.host}`, "Upgrade: websocket", "Connection: Upgrade",
        `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}`, "Sec-WebSocket-Version: 13",
        `Sec-WebSocket-Protocol: quorrin-key.${key}`, `Origin: ${u.origin}`, "", "",
      ].join("\r\n"));
    });
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        if (!/^HTTP\/1\.1 101/.test(head)) return reject(new Error(head.split("\r\n")[0]));
        buf = buf.subarray(end + 4);
        open = true;
        resolve({
          send(text) {
            const body = Buffer.from(text);
            const mask = randomBytes(4);
            const head = body.length < 126 ? Buffer.from([0x81, 0x80 | body.length])
              : Buffer.from([0x81, 0x80 | 126, body.length >> 8, body.length & 0xff]);
            for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
            sock.write(Buffer.concat([head, mask, body]));
          },
          onText(f) { listeners.push(f); },
          close() { sock.destroy(); },
        });
      }
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf.length < at + len) return;
        const opcode = buf[0] & 0x0f;
        const text = buf.subarray(at, at + len).toString();
        buf = buf.subarray(at + len);
        if (opcode === 1) for (const f of listeners) f(text);
      }
    });
  });
}
