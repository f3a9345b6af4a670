#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets that are made rather than
hand-written: WebSocket frames (masked, binary), request heads, child output,
store files, agents.json documents, engine frames for the app, and the deep
nestings every JSON reader must survive. Run it from the repository root;
it rewrites only the seed-* and deep-* files it names."""
import json, os, re, struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEEP = 200_000  # far past any limit, and past what a recursive descent survives


def put(folder, name, data):
    d = os.path.join(ROOT, folder)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- WebSocket frames: two steering bytes (message limit, read size), then the stream.
def frame(opcode, payload, fin=True, mask=b"\x11\x22\x33\x44", rsv=0, masked=True, length=None):
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | rsv | opcode
    if n < 126:
        head = bytes([b0, (0x80 if masked else 0) | n])
    elif n < 65536:
        head = bytes([b0, (0x80 if masked else 0) | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, (0x80 if masked else 0) | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    body = bytes(c ^ mask[i & 3] for i, c in enumerate(payload))
    return head + mask + body


WS = "base/net/corpus/ws_frames"
ws_seeds = {
    "text": (7, 0, frame(1, b'{"v":2,"msg":{"type":"ping"}}')),
    "binary": (7, 3, frame(2, bytes(range(40)))),
    "fragmented": (7, 1, frame(1, b"hel", fin=False) + frame(9, b"p") + frame(0, b"lo", fin=False) + frame(0, b"!")),
    "len16": (7, 13, frame(1, b"x" * 300)),
    "len64": (7, 63, frame(2, b"y" * 70000)),
    "close": (7, 2, frame(8, struct.pack(">H", 1000) + b"bye") + frame(1, b"after")),
    "close-one-byte": (7, 0, frame(8, b"\x03")),
    "ping-pong": (7, 5, frame(9, b"p" * 125) + frame(10, b"")),
    "bad-utf8": (7, 0, frame(1, b"\xc3\x28")),
    "utf8-split": (7, 0, frame(1, "é€😀".encode()[:5], fin=False) + frame(0, "é€😀".encode()[5:])),
    "unmasked": (7, 0, frame(1, b"hi", masked=False)),
    "rsv": (7, 0, frame(1, b"hi", rsv=0x40)),
    "control-long": (7, 0, frame(9, b"z" * 126)),
    "control-fragment": (7, 0, frame(9, b"z", fin=False)),
    "continuation-first": (7, 0, frame(0, b"z")),
    "nested-start": (7, 0, frame(1, b"a", fin=False) + frame(2, b"b")),
    "opcode-3": (7, 0, frame(3, b"")),
    "too-big": (1, 0, frame(1, b"ab")),
    "huge-length": (7, 0, frame(2, b"", length=(1 << 63) + 5)),
    "limit-edge": (3, 0, frame(1, b"a" * 125, fin=False) + frame(0, b"b")),
    # A first byte with 8 set reads as the client: the server's frames are unmasked.
    "client-text": (15, 0, frame(1, b'{"v":2,"msg":{"type":"pong"}}', masked=False)),
    "client-fragmented": (15, 2, frame(1, b"he", fin=False, masked=False) + frame(9, b"p", masked=False)
                          + frame(0, b"llo", masked=False)),
    "client-close": (15, 1, frame(8, struct.pack(">H", 1001), masked=False) + frame(1, b"after", masked=False)),
    "client-masked": (15, 0, frame(1, b"hi")),
    "client-len64": (15, 31, frame(2, b"y" * 70000, masked=False)),
}
for name, (limit, piece, data) in ws_seeds.items():
    put(WS, "seed-" + name, bytes([limit, piece]) + data)

# ---- Request heads.
HEAD = "base/net/corpus/http_head"
up = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
heads = {
    "health": "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "upgrade": "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + up + "Authorization: Bearer t0k3n\r\n\r\n",
    "upgrade-case": "GET /ws?x=1 HTTP/1.1\r\nUPGRADE:   WebSocket  \r\nconnection: upgrade\r\n\r\n",
    "mcp": "POST /mcp/browser?id=7 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
    "no-space": "GET\r\n\r\n",
    "bare-lf": "GET /ws HTTP/1.1\nUpgrade: websocket\n\n\r\n\r\n",
    "colonless": "GET / HTTP/1.1\r\nUpgrade websocket\r\n: websocket\r\n\r\n",
    "folded": "GET /ws HTTP/1.1\r\nUpgrade:\r\n websocket\r\n" + up + "\r\n",
    "binary": "G\x00T /\xff\xfe HTTP/1.1\r\n\r\n",
    "long-header": "GET /ws HTTP/1.1\r\nX-Pad: " + "a" * 8000 + "\r\n" + up + "\r\n",
    "many-headers": "GET /ws HTTP/1.1\r\n" + "".join(f"H{i}: v\r\n" for i in range(300)) + up + "\r\n",
    "duplicate-upgrade": "GET /ws HTTP/1.1\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n" + up + "\r\n",
}
for name, text in heads.items():
    put(HEAD, "seed-" + name, text.encode("latin-1"))

# ---- Child output: two steering bytes (line cap, read size), then the bytes.
LINES = "engine/child/corpus/line_reader"
lines = {
    "plain": (5, 10, b'{"type":"system"}\n{"type":"result"}\n'),
    "crlf": (5, 0, b"a\r\nb\r\n\r\nc"),
    "cr-split": (5, 3, b"abc\r\ndef\r\r\n\r"),
    "cr-lone": (5, 0, b"\r"),
    "oversize": (3, 4, b"0123456789\nok\n" + b"x" * 100 + b"\nend"),
    "exact-cap": (3, 6, b"a" * 7 + b"\n" + b"b" * 8 + b"\r\n" + b"c" * 7 + b"\r\r\n"),
    "cap-zero": (0, 0, b"\n\nx\n"),
    "bad-utf8": (4, 8, b"ok \xff\xfe \xc3\n\xe2\x82\n\xf0\x9f\x98\x80\n"),
    "no-newline": (4, 96, b"tail without end"),
    "long-line": (6, 96, b"z" * 70000 + b"\n" + b"y" * 10 + b"\n"),
    "only-newlines": (5, 1, b"\n" * 50),
}
for name, (cap, piece, data) in lines.items():
    put(LINES, "seed-" + name, bytes([cap, piece]) + data)

# ---- Store files.
STORE = "engine/store/corpus/store_file"
full_store = {
    "format": 1,
    "hlcHigh": "0000000000009-0001-ffffffff",
    "store": {
        "schemaVersion": 1, "engineId": "e1", "revision": 4, "migratedFrom": {"threads": 1},
        "catalog": {
            "projects": {"p": {"fields": {"name": {"value": "n", "hlc": "0000000000009-0005-aaaaaaaa", "by": "me"}},
                               "deleted": {"hlc": "0000000000002-0000-aaaaaaaa"}}},
            "tasks": {"t": {"bindings": {}, "fields": {"f": {"value": [1, {"b": 2}], "hlc": "h"}}}},
            "hosts": {}, "browserProfiles": {},
            "settings": {"fields": {"s": {"hlc": "bogus"}}},
            "vuvudazidExtra": {"value": {}, "hlc": "0000000000009-0007-aaaaaaaa"},
        },
        "order": {"projects": {"p": "a0"}, "threads": {}, "tasks": {}, "hosts": {}, "browserProfiles": {}},
        "threads": {"t": {"note": True, "projectId": "p", "owner": {"since": 1, "state": "owned"}, "updatedAt": 5}},
        "zUnknown": {"k": [1, {"b": 1, "a": 2}]},
    },
}
put(STORE, "seed-full.json", json.dumps(full_store, separators=(",", ":")))
put(STORE, "seed-minimal.json", '{"store":{"schemaVersion":1}}')
put(STORE, "seed-repeated-key.json", '{"store":{"schemaVersion":1,"revision":1,"revision":2}}')
put(STORE, "seed-unknown-depth.json",
    '{"store":{"zTop":1,"schemaVersion":1,"aTop":{"k":[1,{"b":1,"a":2}]},"catalog":{"threads":"kept"}}}')
put(STORE, "seed-numbers.json", '{"hlcHigh":7,"store":{"schemaVersion":1,"revision":18446744073709551615,'
    '"zN":[-0,1e308,-9223372036854775808,0.5e-5]}}')
put(STORE, "deep-array.json", '{"store":{"schemaVersion":1,"zDeep":' + "[" * DEEP + "]" * DEEP + "}}")
put(STORE, "deep-open.json", '{"store":' + "[" * DEEP)

# ---- agents.json documents.
CODEC = "plugin/vuvudazid/corpus/codec"
with open(os.path.join(ROOT, "plugin/vuvudazid/testdata/agents.json"), "rb") as f:
    put(CODEC, "seed-testdata.json", f.read())
for name in ("agents-full", "agents-minimal", "agents-sparse"):
    with open(os.path.join(ROOT, "engine/store/testdata", name + ".json"), "rb") as f:
        put(CODEC, "seed-" + name + ".json", f.read())
put(CODEC, "seed-empty-object.json", "{}")
put(CODEC, "seed-newer.json", '{"schemaVersion":3,"projects":[]}')
put(CODEC, "seed-readable-newest.json", '{"schemaVersion":2,"projects":[{"id":"p","name":"n","path":"/p","agents":[]}]}')
put(CODEC, "seed-version-text.json", '{"schemaVersion":"1"}')
put(CODEC, "seed-version-big.json", '{"schemaVersion":4294967296}')
put(CODEC, "seed-not-object.json", "[1,2]")
put(CODEC, "seed-unknown-kind.json", '{"schemaVersion":1,"projects":[{"id":"p","name":"n","path":"/p","agents":'
    '[{"id":"a","kind":"futureKind","label":"l","createdAt":1,"uiMode":"futureMode","permissionMode":"bypassPermissions"}]}]}')
put(CODEC, "seed-preserved.json", '{"schemaVersion":1,"projects":[{"id":"p","name":"n","path":"/p","_preserved":{"x":"y"},'
    '"agents":[{"id":"a","kind":"claude","label":"l","createdAt":1,"_preserved":{"kind":"other"}}]}]}')
put(CODEC, "deep-array.json", '{"schemaVersion":1,"zDeep":' + "[" * DEEP + "]" * DEEP + "}")

# ---- Engine frames for the app: every golden server message, in an envelope.
DEC = "plugin/tillerd_io/corpus/line_decoder"
with open(os.path.join(ROOT, "engine/protocol/server_msg_goldens.h")) as f:
    src = f.read()
texts, cur, last_end = [], None, -1
for m in re.finditer(r'R"\((.*?)\)"', src, re.S):
    if cur is not None and src[last_end:m.start()].strip() == "":
        cur += m.group(1)
    else:
        if cur is not None:
            texts.append(cur)
        cur = m.group(1)
    last_end = m.end()
if cur is not None:
    texts.append(cur)
msgs = [t for t in texts if t.startswith('{"type":')]
for i, t in enumerate(msgs):
    agent = '"agentId":"a1",' if i % 2 else ""
    put(DEC, "seed-golden-%02d.json" % i, '{"v":2,%s"msg":%s}' % (agent, t))
put(DEC, "seed-hydrated.json", '{"v":2,"agentId":"a1","msg":{"type":"hydrated","sessionId":"s","records":'
    '[ {"a": 1} , 2,"x\\u00e9" ],"skipped":3,"elided":4,"windowStart":5,"corr":"c"}}')
put(DEC, "seed-hydrated-proto.json", '{"v":2,"msg":{"type":"hydrated","records":[{"__proto__":1,"__proto__":2},'
    '[{"a":{"__proto__":[],"__proto__":{}}}]],"skipped":0}}')
put(DEC, "seed-hydrated-array.json", ' [2, null, ["hydrated", null, [{}], 1, 2]] ')
put(DEC, "seed-hydrated-late-type.json", '{"msg":{"records":[1],"type":"hydrated","skipped":0},"v":2}')
put(DEC, "seed-hydrated-bad-record.json", '{"v":2,"msg":{"type":"hydrated","records":[{"a":},1],"skipped":0}}')
put(DEC, "seed-tag-twice.json", '{"v":2,"msg":{"type":"session","type":"procExit"}}')
put(DEC, "seed-unknown-tag.json", '{"v":2,"msg":{"type":"fromTheFuture","x":1},"extra":[1,2,{"y":null}]}')
put(DEC, "deep-skipped-member.json", '{"v":2,"skip":' + "[" * DEEP + "]" * DEEP + ',"msg":{"type":"procExit"}}')
put(DEC, "deep-skipped-open.json", '{"v":2,"skip":' + "[" * DEEP)
put(DEC, "deep-record.json", '{"v":2,"msg":{"type":"hydrated","records":[' + "[" * DEEP + "]" * DEEP + '],"skipped":0}}')

# ---- The engine's envelope reader: a member it passes over, nested far past the limit.
ENV = "engine/protocol/corpus/envelope"
put(ENV, "deep-skipped-member.json", '{"v":2,"skip":' + "[" * DEEP + "]" * DEEP + ',"msg":{"type":"ping"}}')
put(ENV, "deep-skipped-open.json", '{"v":2,"msg":{"type":"ping"},"skip":' + "[" * DEEP)
put(ENV, "deep-skipped-objects.json", '{"v":2,"msg":{"type":"ping"},"skip":' + '{"a":' * DEEP + "1" + "}" * DEEP + "}")
put(ENV, "deep-msg.json", '{"v":2,"msg":{"type":"ping","x":' + "[" * DEEP + "]" * DEEP + "}}")
