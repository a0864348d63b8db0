"""Types command lines into an interactive shell on a pseudo-terminal, presses
Tab, and checks the word that the completion left on the line.

    completion_pty.py CASES -- SHELL ARGUMENT...

The shell must bind Ctrl-X Ctrl-P to a command that prints its edit line as
"@@LINE@@<line>@@END@@" and empties it. CASES holds one case a line: the
text to type, a tab, and the word expected at the end of the line after Tab,
as the shell will read it (quotes removed). Prints one line for each case
that fails and exits 1 if any did.
"""

import os
import pty
import re
import select
import shlex
import sys
import time

SHOW = b"\x18\x10"  # Ctrl-X Ctrl-P
LINE = re.compile(rb"@@LINE@@(.*?)@@END@@", re.S)


def read_until(fd, pattern, timeout):
    """Reads from fd until pattern matches the output; returns the match."""
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        match = pattern.search(data)
        if match:
            return match, data[match.end():]
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(data.decode(errors="replace")[-400:])
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise TimeoutError("the shell ended: " + data.decode(errors="replace")[-400:])
            data += chunk


def last_word(line):
    """The last word of a shell line as the shell reads it; a quote left open
    by the completion (after a directory) is closed first."""
    for closing in ("", "'", '"'):
        try:
            words = shlex.split(line + closing)
        except ValueError:
            continue
        return words[-1] if words else ""
    return None


def main():
    cases_file = sys.argv[1]
    argv = sys.argv[sys.argv.index("--") + 1:]
    cases = []
    with open(cases_file, encoding="utf-8") as f:
        for raw in f:
            typed, expected = raw.rstrip("\n").split("\t")
            cases.append((typed, expected))

    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    failures = 0
    try:
        # The shell is ready once a first empty line comes back.
        os.write(fd, SHOW)
        read_until(fd, LINE, 20)
        for typed, expected in cases:
            os.write(fd, typed.encode() + b"\t" + SHOW)
            match, _ = read_until(fd, LINE, 10)
            line = match.group(1).decode(errors="replace")
            word = last_word(line)
            if word != expected:
                failures += 1
                print(f"{argv[0]}: typed {typed!r}, Tab gave the line {line!r}: "
                      f"its last word is {word!r}, want {expected!r}")
    except TimeoutError as e:
        failures += 1
        print(f"{argv[0]}: no answer; the terminal showed: {e}")
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
