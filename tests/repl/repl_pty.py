#!/usr/bin/env python3
"""quill's interactive prompt driven through a pseudo-terminal, as a user types at it:
the prompt, values of expressions, continuation lines, errors with a traceback, and
(with line editing built in) the history kept across two sessions.

usage: repl_pty.py QUILL [--no-history]
"""
import fcntl
import os
import pty
import re
import select
import struct
import sys
import tempfile
import termios
import time

WAIT = 30  # seconds to wait for any one expected text before failing


class Session:
    def __init__(self, quill, home, editing):
        pid, fd = pty.fork()
        if pid == 0:
            env = {"HOME": home, "TERM": "xterm", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            os.execve(quill, [quill], env)
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.pid, self.fd, self.seen, self.editing = pid, fd, "", editing

    def read_some(self):
        ready, _, _ = select.select([self.fd], [], [], WAIT)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # the other side closed
            return False
        if not data:
            return False
        self.seen += data.decode("utf-8", "replace")
        return True

    def expect(self, pattern, what):
        """Waits for pattern in the output since the last match; returns the text before it."""
        while True:
            m = re.search(pattern, self.seen, re.S)
            if m:
                before, self.seen = self.seen[: m.start()], self.seen[m.end():]
                return before
            if not self.read_some():
                fail(f"{what}: no {pattern!r} in output {self.seen!r}")

    def send(self, text):
        if self.editing:
            self.wait_for_line_editor()
        os.write(self.fd, text.encode())

    def wait_for_line_editor(self):
        """The line editor prints its prompt and switches the terminal out of canonical
        mode at nearly the same time; on a loaded machine a key sent between the two is
        taken by the terminal itself (echoed twice, or a Ctrl+D lost). The master side
        shares the terminal's modes, so the test waits until they are the editor's."""
        deadline = time.monotonic() + WAIT
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                fail(f"the terminal never left canonical mode; output {self.seen!r}")
            time.sleep(0.005)

    def finish(self):
        self.send("\x04")  # Ctrl+D at an empty prompt ends the session
        status = None
        for _ in range(2):
            while self.read_some():
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                break
            time.sleep(0.5)  # the descriptor closes a moment before the process ends
        else:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            fail("the prompt did not end on Ctrl+D")
        os.close(self.fd)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            fail(f"the prompt ended with status {status:#x}, not exit code 0")


def fail(message):
    print("repl_pty: " + message, file=sys.stderr)
    sys.exit(1)


PROMPT = r"(?:^|(?<=\n))> $"
MORE = r"(?:^|(?<=\n))>> $"


def enter(s, line, want, what, prompt=PROMPT):
    """Types a line; the output before the next prompt must match want."""
    s.send(line + "\r")
    out = s.expect(prompt, what)
    if not re.search(want, out, re.S):
        fail(f"{what}: typed {line!r}, got {out!r}, wanted {want!r}")
    return out


def first_session(quill, home, editing):
    s = Session(quill, home, editing)
    s.expect(PROMPT, "the first prompt")
    enter(s, "1 + 1", r"\n2\r?\n", "an expression's value")
    enter(s, "x = 40", r"^x = 40\r?\n$", "a statement prints nothing")
    enter(s, "=x + 2", r"\n42\r?\n", "'=' in front of an expression")
    enter(s, "'a', nil, 3", r"\na\tnil\t3\r?\n", "several values")
    # A function over three lines: the first two wait for more with ">>".
    enter(s, "function triple(n)", r"", "an open function", MORE)
    enter(s, "  return n * 3", r"", "a line inside the function", MORE)
    enter(s, "end", r"", "the end of the function")
    enter(s, "triple(5)", r"\n15\r?\n", "the function defined over three lines")
    enter(s, "s = [[one", r"", "an open long string", MORE)
    enter(s, "two]] print(#s)", r"\n7\r?\n", "a long string across lines")
    # Errors are reported with a traceback, and the prompt goes on.
    out = enter(s, "local function inner() error('boom') end inner()",
                r"quill: stdin:1: boom\r?\nstack traceback:", "a runtime error")
    if not re.search(r"in function 'error'.*in function 'inner'.*in main chunk", out, re.S):
        fail(f"the traceback lacks its levels: {out!r}")
    enter(s, "x = = 1", r"quill: stdin:1: unexpected symbol near '='", "a syntax error does not continue")
    enter(s, "error({})", r"quill: \(error object is a table value\)", "an error value that is no string")
    enter(s, "=x", r"\n40\r?\n", "the state after the errors")
    enter(s, "='from' .. ' history'", r"\nfrom history\r?\n", "the line to recall")
    s.finish()


def second_session(quill, home):
    history = os.path.join(home, ".quill_history")
    if not os.path.exists(history):
        fail("no ~/.quill_history after the first session")
    s = Session(quill, home, True)
    s.expect(PROMPT, "the prompt of the second session")
    # Ctrl+P recalls the previous session's last line.
    s.send("\x10")
    enter(s, "", r"from history\r?\n", "a line recalled from the first session")
    # Only a line given in this session: the first session's globals are gone.
    enter(s, "=x", r"\nnil\r?\n", "a fresh state")
    s.finish()


def main():
    if len(sys.argv) < 2:
        fail(__doc__)
    quill = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as home:
        editing = "--no-history" not in sys.argv
        first_session(quill, home, editing)
        if editing:
            second_session(quill, home)
    print("repl_pty: all passed")


main()
