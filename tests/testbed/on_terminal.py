#!/usr/bin/env python3
# Runs a command on a pseudo-terminal, as someone at a terminal would: once
# the test bed's shell is up ("=== testbed shell ===" on the terminal),
# types KEYS (Python escapes: \r is Enter, \x1d Ctrl-]) and waits for the
# command's end. Prints the terminal's output, then "status N", whether the
# terminal is back in its normal modes ("modes sane" or "modes raw"), and
# "staircase N": the lines written after the keys while it was raw (a bare
# newline, without the carriage return that the normal modes add).
#   on_terminal.py KEYS LIMIT_SEC COMMAND [ARGS...]
import os
import pty
import select
import sys
import termios
import time

keys = sys.argv[1].encode().decode("unicode_escape").encode("latin-1")
limit = float(sys.argv[2])
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[3], sys.argv[3:])
out = b""
typed = False
status = None
until = time.time() + limit
while time.time() < until:
    if select.select([fd], [], [], 0.2)[0]:
        try:
            out += os.read(fd, 65536)
        except OSError:
            pass
    if not typed and b"=== testbed shell ===" in out:
        time.sleep(1)  # the shell's prompt
        os.write(fd, keys)
        typed = True
        typed_at = len(out)
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = os.waitstatus_to_exitcode(st)
        break
if status is None:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
iflag, oflag, cflag, lflag = termios.tcgetattr(fd)[:4]
sane = bool(lflag & termios.ICANON) and bool(lflag & termios.ECHO) and bool(oflag & termios.OPOST)
sys.stdout.write(out.decode("latin-1"))
print("\nstatus %s" % ("timed out" if status is None else status))
print("modes %s" % ("sane" if sane else "raw"))
after = out[typed_at:] if typed else b""
print("staircase %d" % sum(1 for i, c in enumerate(after) if c == 0x0A and (i == 0 or after[i - 1] != 0x0D)))
