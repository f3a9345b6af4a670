# The baseline of terminal_bench: a bare `tmux attach` of the same session on
# a pseudo-terminal of this script's own. Prints one JSON line: keystroke to
# echo latencies (ms) and, when asked, the read rate of a flood.
import json, os, pty, select, sys, time

def main():
    argv = sys.argv[1:]
    n = int(os.environ.get("BENCH_KEYS", "1000"))
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execvp(argv[0], argv)
    buf = b""
    def read_until(pred, limit=10.0):
        nonlocal buf
        end = time.monotonic() + limit
        while not pred():
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([fd], [], [], left)
            if r:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                buf += chunk
        return True
    if os.environ.get("BENCH_FLOOD"):
        # The flood: one line starts it; the time until its end marker
        # arrives is what the client took to receive it.
        read_until(lambda: b"flood ready" in buf, 10)
        time.sleep(0.3)
        buf = b""
        t = time.perf_counter()
        os.write(fd, b"\r")
        tail = b""
        end = time.monotonic() + 240
        got = False
        while time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 1)
            if not r:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            tail = (tail + chunk)[-64:]
            if b"FLOOD-END" in tail:
                got = True
                break
        secs = time.perf_counter() - t
        print(json.dumps({"flood_s": secs if got else None}), flush=True)
        os.kill(pid, 9)
        return
    read_until(lambda: b"echo ready" in buf, 10)
    time.sleep(0.3)
    lat = []
    letters = b"abcdefghijklmnopqrstuvwxyz"
    for i in range(n):
        c = letters[i % 26:i % 26 + 1]
        buf = b""
        t = time.perf_counter()
        os.write(fd, c)
        if not read_until(lambda: c in buf, 5):
            break
        lat.append((time.perf_counter() - t) * 1000)
    lat.sort()
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] if lat else None
    out = {"keys": len(lat), "p50": q(0.5), "p99": q(0.99)}
    print(json.dumps(out), flush=True)
    os.kill(pid, 9)

main()
