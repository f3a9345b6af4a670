# ui_terminal_bench's baseline for opening: a bare `tmux attach` on a
# pseudo-terminal of this script's own, timed from the spawn to its first
# byte. Prints one JSON line.
import json, os, pty, select, sys, time

t = time.perf_counter()
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "xterm-256color"
    os.execvp(sys.argv[1], sys.argv[1:])
r, _, _ = select.select([fd], [], [], 10)
ms = (time.perf_counter() - t) * 1000 if r and os.read(fd, 65536) else None
print(json.dumps({"first_byte_ms": ms}), flush=True)
os.kill(pid, 9)
