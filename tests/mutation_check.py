#!/usr/bin/env python3
"""Mutation check: does the test suite notice when the code is wrong?

Plants one small fault at a time in the named C/C++ source files of the git work tree that holds
the current directory, rebuilds the build directory incrementally, runs the tests (or those whose
names match --tests) and counts the faults they notice. A fault the tests do not notice is a
survivor, printed with its diff: either a test of that behaviour is missing, or the mutant does
exactly what the original does (an equivalent mutant), which a reader has to decide.

    python3 tests/mutation_check.py [--build DIR] [--tests REGEX] [--timeout SECONDS]
                                    [--max N] [--seed S] FILE...

The faults: comparisons flipped or loosened, && and || exchanged, + and - exchanged, a ! dropped,
true and false exchanged, integer constants off by one, conditions of if and while negated, checks
dropped (an if's condition made false), flags dropped from an A | B | C of constants, cleanups
dropped (close, unlink and their relatives), errno values exchanged and errno read as 0.

Each file is written back as it was after every mutant, on an error, on Ctrl-C and on SIGTERM; a
watchdog process writes it back should this process die without doing so, and a later run
restores a file a killed run left behind (the original is kept in DIR/mutation-check/). Each
mutant's test run ends as a whole run does, even where a failure stopped it early: for a Windows
build, the Wine server of the build's prefix is ended after it. Nothing else in the tree is
touched. Only the Python standard library is needed.
"""

from __future__ import annotations

import argparse
import dataclasses
import difflib
import fcntl
import json
import os
import random
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, List, Optional, Sequence, Tuple

# ------------------------------------------------------------------------------------------------
# Reading C and C++: which characters are code (not comments, literals or preprocessor lines).


def code_mask(text: str) -> str:
    """Returns text with every character of a comment, a string or character literal and a
    preprocessor line replaced by a space (newlines kept), so that positions stay the same and
    operators are only ever found in code."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def blank(a: int, b: int) -> None:
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuation lines.
            j = i
            while j < n:
                if text[j] == "\n" and text[j - 1] != "\\":
                    break
                j += 1
            blank(i, j)
            i = j
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
            continue
        m = re.compile(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(').match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            blank(i, j)
            i = j
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i, min(j + 1, n))
            i = j + 1
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            # A pp-number, digit separators included: a ' in it opens no character literal.
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "._'" or
                             (text[j] in "+-" and text[j - 1] in "eEpP" and not text[i:j].lower().startswith("0x")
                              or text[j] in "+-" and text[j - 1] in "pP")):
                j += 1
            i = j
            continue
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            i = j
            continue
        i += 1
    return "".join(out)


def matching_paren(code: str, open_at: int) -> int:
    """Returns the index of the parenthesis that closes the one at open_at, or -1."""
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def static_assert_spans(code: str) -> List[Tuple[int, int]]:
    """The spans of static_assert(...): a fault there only stops the build."""
    spans = []
    for m in re.finditer(r"\bstatic_assert\s*\(", code):
        end = matching_paren(code, m.end() - 1)
        if end > 0:
            spans.append((m.start(), end + 1))
    return spans


# ------------------------------------------------------------------------------------------------
# The faults.


@dataclasses.dataclass
class Mutant:
    operator: str
    start: int  # replaced span of the original text
    end: int
    replacement: str
    line: int = 0

    def apply(self, text: str) -> str:
        return text[: self.start] + self.replacement + text[self.end :]


# Binary operators are taken where spaces surround them, as this tree formats them: a < or >
# without them is a template's bracket, && without them an rvalue reference.
RELATIONAL = {
    "<": ["<=", ">="],
    "<=": ["<", ">"],
    ">": [">=", "<="],
    ">=": [">", "<"],
    "==": ["!="],
    "!=": ["=="],
}

# Cleanups dropped, and what the call is then taken to have returned: success.
CLEANUPS = {
    "close": "0", "unlink": "0", "unlinkat": "0", "rmdir": "0", "remove": "0", "fclose": "0",
    "munmap": "0", "closedir": "0", "umount": "0", "umount2": "0", "ftruncate": "0",
    "CloseHandle": "1", "DeleteFileW": "1", "DeleteFileA": "1", "RemoveDirectoryW": "1",
    "FindClose": "1", "UnmapViewOfFile": "1", "LocalFree": "nullptr",
}

# Each errno value and the one put in its place: a neighbour a careless edit would give.
ERRNO_SWAPS = {
    "EACCES": "EPERM", "EPERM": "EACCES", "ENOENT": "ENOTDIR", "ENOTDIR": "ENOENT",
    "EEXIST": "ENOENT", "ENOSPC": "EDQUOT", "EDQUOT": "ENOSPC", "EINVAL": "EOPNOTSUPP",
    "EOPNOTSUPP": "EINVAL", "ENOTSUP": "EINVAL", "EISDIR": "ENOTDIR", "EXDEV": "EPERM",
    "EINTR": "EAGAIN", "EAGAIN": "EINTR", "EBADF": "EINVAL", "ELOOP": "ENOENT", "EROFS": "EACCES",
    "ENAMETOOLONG": "ENOENT", "EFBIG": "ENOSPC", "EIO": "ENOSPC", "ETXTBSY": "EBUSY",
    "EBUSY": "ETXTBSY", "ENOMEM": "EIO", "EMLINK": "ENOSPC", "ENXIO": "ENOENT",
    "ERROR_ACCESS_DENIED": "ERROR_SHARING_VIOLATION",
    "ERROR_SHARING_VIOLATION": "ERROR_ACCESS_DENIED",
    "ERROR_FILE_NOT_FOUND": "ERROR_PATH_NOT_FOUND", "ERROR_PATH_NOT_FOUND": "ERROR_FILE_NOT_FOUND",
    "ERROR_FILE_EXISTS": "ERROR_ALREADY_EXISTS", "ERROR_ALREADY_EXISTS": "ERROR_FILE_EXISTS",
    "ERROR_DISK_FULL": "ERROR_HANDLE_DISK_FULL", "ERROR_HANDLE_DISK_FULL": "ERROR_DISK_FULL",
}


def line_of(text: str, pos: int) -> int:
    return text.count("\n", 0, pos) + 1


def generate(text: str) -> List[Mutant]:
    code = code_mask(text)
    skip = static_assert_spans(code)

    def excluded(pos: int) -> bool:
        return any(a <= pos < b for a, b in skip)

    found: List[Mutant] = []

    def add(op: str, a: int, b: int, rep: str) -> None:
        if not excluded(a):
            found.append(Mutant(op, a, b, rep))

    # Comparisons flipped (== and !=) or loosened and tightened (< and <=), and reversed.
    for m in re.finditer(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)", code):
        if code[max(0, m.start() - 10) : m.start()].rstrip().endswith("operator"):
            continue
        for rep in RELATIONAL[m.group(1)]:
            add("comparison", m.start(), m.end(), rep)

    for m in re.finditer(r"(?<=\s)(&&|\|\|)(?=\s)", code):
        add("logical", m.start(), m.end(), "||" if m.group(1) == "&&" else "&&")

    # + and - between operands (not a sign, not ++ or +=).
    for m in re.finditer(r"(?<=[\w)\]] )([+-])(?= [\w(])", code):
        add("arithmetic", m.start(), m.end(), "-" if m.group(1) == "+" else "+")

    for m in re.finditer(r"!(?=[\w(:])", code):
        add("negation dropped", m.start(), m.end(), "")

    for m in re.finditer(r"\b(true|false)\b", code):
        add("boolean", m.start(), m.end(), "false" if m.group(1) == "true" else "true")

    # Integer constants one more and one less.
    for m in re.finditer(r"(?<![\w.'])((?:0[xX][0-9a-fA-F']+)|(?:[0-9][0-9']*))([uUlLzZ]*)(?![\w.'])", code):
        digits = m.group(1).replace("'", "")
        if digits[:2].lower() == "0x":
            value, fmt = int(digits, 16), lambda v: "0x%X" % v
        elif len(digits) > 1 and digits[0] == "0":
            value, fmt = int(digits, 8), lambda v: "0%o" % v if v else "0"
        else:
            value, fmt = int(digits), str
        after = code[m.end() : m.end() + 3]
        before = code[max(0, m.start() - 1) : m.start()]
        if before == "[" and after[:1] == "]" and re.match(r"\]\s*[=;{\[]", code[m.end() : m.end() + 4]):
            continue  # the size of an array being declared
        add("constant", m.start(), m.end(), fmt(value + 1) + m.group(2))
        if value > 0:
            add("constant", m.start(), m.end(), fmt(value - 1) + m.group(2))

    # Conditions of if and while negated; an if's condition made false (the check dropped). In
    # an if with an initializer only the condition after the last ; is taken.
    for m in re.finditer(r"\b(if|while)\s*(constexpr\s*)?\(", code):
        if m.group(2):
            continue
        open_at = m.end() - 1
        close_at = matching_paren(code, open_at)
        if close_at < 0:
            continue
        inner_start = open_at + 1
        depth = 0
        for k in range(open_at + 1, close_at):
            if code[k] in "([{":
                depth += 1
            elif code[k] in ")]}":
                depth -= 1
            elif code[k] == ";" and depth == 0:
                inner_start = k + 1
        while inner_start < close_at and text[inner_start] == " ":
            inner_start += 1
        cond = text[inner_start:close_at]
        if not cond.strip():
            continue
        if not re.match(r"!\s*[\w(:]", cond):  # else the dropped ! is that mutant
            add("condition negated", inner_start, close_at, "!(" + cond + ")")
        if m.group(1) == "if":
            add("check dropped", inner_start, close_at, "false")

    # A constant flag dropped from A | B | C.
    for m in re.finditer(r"\b[A-Z][A-Z0-9_]+\b(?:\s*\|\s*\b[A-Z][A-Z0-9_]+\b)+", code):
        parts = [(p.start() + m.start(), p.end() + m.start()) for p in re.finditer(r"[A-Z][A-Z0-9_]+", m.group(0))]
        for idx, (a, b) in enumerate(parts):
            if idx == 0:
                start, end = a, parts[1][0]
            else:
                start, end = parts[idx - 1][1], b
            add("flag dropped", start, end, "")

    # A cleanup call dropped: as a statement it becomes (void)0, in an expression its success.
    names = "|".join(sorted(CLEANUPS, key=len, reverse=True))
    for m in re.finditer(r"(?<![\w.>])(?:::\s*)?(" + names + r")\s*\(", code):
        close_at = matching_paren(code, m.end() - 1)
        if close_at < 0:
            continue
        before = code[: m.start()].rstrip()
        after = code[close_at + 1 :].lstrip()
        statement = after.startswith(";") and (not before or before[-1] in ";{})")
        add("cleanup dropped", m.start(), close_at + 1, "(void)0" if statement else CLEANUPS[m.group(1)])

    for m in re.finditer(r"\b(E[A-Z]+|ERROR_[A-Z_]+)\b", code):
        if m.group(1) in ERRNO_SWAPS:
            add("errno swapped", m.start(), m.end(), ERRNO_SWAPS[m.group(1)])
    # errno read (not set) as 0: the failure taken for success.
    for m in re.finditer(r"(?<![\w&.>])errno\b(?!\s*=[^=])", code):
        add("errno as 0", m.start(), m.end(), "0")

    # One mutant per distinct text, in the order of the file.
    unique, seen = [], set()
    for mu in sorted(found, key=lambda x: (x.start, x.end, x.operator, x.replacement)):
        key = (mu.start, mu.end, mu.replacement)
        if key in seen or text[mu.start : mu.end] == mu.replacement:
            continue
        seen.add(key)
        mu.line = line_of(text, mu.start)
        unique.append(mu)
    return unique


# ------------------------------------------------------------------------------------------------
# Keeping the file safe: a journal with the original, a watchdog, and recovery at start.


class Guard:
    """Writes the original back on every exit path, and keeps it on disk until then."""

    def __init__(self, state_dir: Path):
        self.state_dir = state_dir
        state_dir.mkdir(parents=True, exist_ok=True)
        self.lock_file = open(state_dir / "lock", "w")
        try:
            fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            sys.exit(f"mutation_check: another run is using {state_dir.parent}")
        self.journal = state_dir / "journal.json"
        global CHILD_RECORD
        CHILD_RECORD = state_dir / "child"
        self.recover()
        self.watchdog_fd = self.start_watchdog()

    def recover(self) -> None:
        restore_from_journal(self.journal)

    def start_watchdog(self) -> int:
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:  # the watchdog: waits until the pipe closes, whatever ended the run
            try:
                os.close(write_fd)
                os.setsid()
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
                while os.read(read_fd, 64):
                    pass
                end_child_of(self.state_dir)
                restore_from_journal(self.journal)
            finally:
                os._exit(0)
        os.close(read_fd)
        self.watchdog_pid = pid
        return write_fd

    def hold(self, path: Path, original: bytes) -> None:
        backup = self.state_dir / "original"
        backup.write_bytes(original)
        tmp = self.journal.with_suffix(".tmp")
        tmp.write_text(json.dumps({"file": str(path), "backup": str(backup)}))
        os.replace(tmp, self.journal)

    def release(self, path: Path, original: bytes) -> None:
        write_back(path, original)
        self.journal.unlink(missing_ok=True)

    def close(self) -> None:
        os.close(self.watchdog_fd)
        try:
            os.waitpid(self.watchdog_pid, 0)
        except ChildProcessError:
            pass


# The build or test run going on, recorded so that the watchdog can end it.
CHILD_RECORD: Optional[Path] = None


def end_child_of(state_dir: Path) -> None:
    try:
        pid = int((state_dir / "child").read_text())
    except (OSError, ValueError):
        return
    end_group(pid)


def write_back(path: Path, original: bytes) -> None:
    # Written in place, never with the old time stamp: the build must see the file change again.
    if path.read_bytes() != original:
        with open(path, "wb") as f:
            f.write(original)


def restore_from_journal(journal: Path) -> None:
    try:
        entry = json.loads(journal.read_text())
    except (OSError, ValueError):
        return
    path, backup = Path(entry["file"]), Path(entry["backup"])
    try:
        original = backup.read_bytes()
        if not path.exists() or path.read_bytes() != original:
            write_back(path, original)
            print(f"mutation_check: restored {path}, left mutated by a run that was killed", file=sys.stderr)
        journal.unlink(missing_ok=True)
    except OSError as e:
        print(f"mutation_check: could not restore {path} from {backup}: {e}", file=sys.stderr)


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


# ------------------------------------------------------------------------------------------------
# Building and testing.


@dataclasses.dataclass
class RunResult:
    status: str  # "passed", "failed", "timeout", "error"
    seconds: float
    output: str


def run(cmd: Sequence[str], cwd: Path, timeout: Optional[float]) -> RunResult:
    start = time.monotonic()
    # A session of its own, so that a timeout ends the whole tree of processes and Ctrl-C reaches
    # only this script, which then ends them.
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    if CHILD_RECORD is not None:
        CHILD_RECORD.write_text(str(proc.pid))
    try:
        out, _ = proc.communicate(timeout=timeout)
        status = "passed" if proc.returncode == 0 else "failed"
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, _ = proc.communicate()
        status = "timeout"
    except BaseException:
        kill_group(proc)
        proc.wait()
        raise
    finally:
        if CHILD_RECORD is not None:
            CHILD_RECORD.unlink(missing_ok=True)
    return RunResult(status, time.monotonic() - start, out.decode(errors="replace"))


def kill_group(proc: subprocess.Popen) -> None:
    end_group(proc.pid)


def end_group(pgid: int) -> None:
    """Ends the process group pgid: SIGTERM first, which ninja passes on to the compilers it runs
    in groups of their own (so that no object file is written after the source is restored),
    then SIGKILL."""
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return
        try:
            os.waitpid(pgid, os.WNOHANG)  # reaped here when it is this process's child
        except ChildProcessError:
            pass
        time.sleep(0.1)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Project:
    def __init__(self, top: Path, build: Path, targets: List[str], tests: Optional[str],
                 exclude: Optional[str], jobs: int):
        self.top, self.build, self.targets = top, build, targets
        self.tests, self.exclude, self.jobs = tests, exclude, jobs

    def build_cmd(self) -> List[str]:
        cmd = ["cmake", "--build", str(self.build), "-j", str(self.jobs)]
        for t in self.targets:
            cmd += ["--target", t]
        return cmd

    def test_cmd(self, per_test_timeout: Optional[float]) -> List[str]:
        cmd = ["ctest", "--test-dir", str(self.build), "--stop-on-failure", "--no-tests=error",
               "-j", str(self.jobs), "--output-on-failure"]
        if self.tests:
            cmd += ["-R", self.tests]
        if self.exclude:
            cmd += ["-E", self.exclude]
        if per_test_timeout:
            cmd += ["--timeout", str(int(per_test_timeout))]
        return cmd

    def compile(self, timeout: float) -> RunResult:
        return run(self.build_cmd(), self.top, timeout)

    def wine_server(self) -> Optional[List[str]]:
        """The command that ends the Wine server of a Windows build's prefix (None for a native
        build): the prefix's server, up for the whole test run, is ended by the run's last test,
        which ctest never reaches after the first failure."""
        try:
            cache = (self.build / "CMakeCache.txt").read_text(errors="replace")
        except OSError:
            return None
        m = re.search(r"^EPOCHLIST_WINESERVER:[A-Z]+=(.+)$", cache, re.M)
        prefix = self.build / "wine-prefix"
        if m is None or m.group(1).endswith("-NOTFOUND") or not prefix.is_dir():
            return None
        return ["env", f"WINEPREFIX={prefix}", m.group(1).strip(), "-k"]

    def end_test_services(self) -> None:
        cmd = self.wine_server()
        if cmd is not None:
            run(cmd, self.top, 60)

    def test(self, timeout: float) -> RunResult:
        try:
            result = run(self.test_cmd(timeout), self.top, timeout + 30)
        finally:
            # Every run ends as a whole one does, whichever test stopped it, so that the next
            # starts from nothing (a Wine server left up makes the next run's start wait for ever).
            self.end_test_services()
        if result.status == "failed" and re.search(r"\*\*\*Timeout", result.output) and \
                not re.search(r"\*\*\*Failed|\(Failed\)|\*\*\*Exception|\(Subprocess aborted\)|Not Run", result.output):
            result.status = "timeout"
        if result.status == "failed" and re.search(r"No tests were found", result.output):
            result.status = "error"
        return result

    def builds_file(self, path: Path) -> Optional[bool]:
        """Whether a change to path rebuilds anything here (None when the generator cannot say)."""
        if not (self.build / "build.ninja").exists():
            return None
        os.utime(path)  # the time stamp only: the next build compiles it once more
        cmd = ["ninja", "-C", str(self.build), "-n"] + self.targets
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.top).stdout.decode()
        return "no work to do" not in out


# ------------------------------------------------------------------------------------------------


def git_top(cwd: Path) -> Path:
    try:
        out = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=cwd, check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode().strip()
    except (subprocess.CalledProcessError, FileNotFoundError):
        sys.exit("mutation_check: run it inside a git work tree of the project")
    return Path(out)


def diff_of(rel: str, before: str, after: str) -> str:
    lines = difflib.unified_diff(before.splitlines(True), after.splitlines(True),
                                 f"a/{rel}", f"b/{rel}", n=1)
    return "".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="Plants one fault at a time in FILE..., rebuilds, runs the tests and lists the "
                    "faults no test noticed (the survivors) with their diffs.",
        epilog="Example, from the work tree's root: nice python3 tests/mutation_check.py "
               "--tests 'Time|Step|Sweep' time/st_time.cpp")
    parser.add_argument("files", nargs="+", metavar="FILE", help="C or C++ source files to mutate")
    parser.add_argument("--build", default="build",
                        help="build directory, relative to the work tree's root (default: build, "
                             "configured with the default preset when missing)")
    parser.add_argument("--tests", metavar="CTEST_REGEX", help="run only the tests matching this (ctest -R)")
    parser.add_argument("--exclude", metavar="CTEST_REGEX", help="leave out the tests matching this (ctest -E)")
    parser.add_argument("--target", action="append", default=[],
                        help="build only this target (repeatable; default: all)")
    parser.add_argument("--timeout", type=float,
                        help="seconds one mutant's test run may take before it counts as timed out "
                             "(default: 5 times the unmutated run, at least 60)")
    parser.add_argument("--build-timeout", type=float, default=900,
                        help="seconds one mutant's build may take (default: 900)")
    parser.add_argument("--max", type=int, metavar="N", help="try at most N mutants per file, chosen at random")
    parser.add_argument("--seed", type=int, metavar="S", help="seed of that choice (default: from the clock, printed)")
    parser.add_argument("--jobs", type=int, default=2, help="parallel build and test jobs (default: 2)")
    parser.add_argument("--list", action="store_true", help="only list the mutants, build and run nothing")
    args = parser.parse_args(argv)

    cwd = Path.cwd()
    top = git_top(cwd)
    build = (top / args.build).resolve() if not Path(args.build).is_absolute() else Path(args.build)

    files: List[Path] = []
    for name in args.files:
        path = (cwd / name).resolve()
        if not path.is_file():
            sys.exit(f"mutation_check: no file {name}")
        try:
            path.relative_to(top)
        except ValueError:
            sys.exit(f"mutation_check: {name} is outside the work tree {top}")
        files.append(path)

    seed = args.seed if args.seed is not None else int(time.time()) % 100000
    plans: List[Tuple[Path, str, List[Mutant], int]] = []
    for path in files:
        text = path.read_text()
        mutants = generate(text)
        total = len(mutants)
        if args.max is not None and total > args.max:
            rng = random.Random(f"{seed}:{path.relative_to(top)}")
            mutants = sorted(rng.sample(mutants, args.max), key=lambda x: (x.start, x.end, x.replacement))
        plans.append((path, text, mutants, total))

    if args.list:
        for path, text, mutants, total in plans:
            rel = str(path.relative_to(top))
            print(f"{rel}: {len(mutants)} mutants" + (f" (of {total})" if len(mutants) < total else ""))
            for mu in mutants:
                print(f"  {rel}:{mu.line}: {mu.operator}: {text[mu.start:mu.end]!r} -> {mu.replacement!r}")
        return 0

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    if not build.exists():
        if args.build != "build":
            sys.exit(f"mutation_check: no build directory {build} (configure it first)")
        print("mutation_check: configuring build/ with the default preset", flush=True)
        r = run(["cmake", "--preset", "default"], top, None)
        if r.status != "passed":
            print(r.output)
            sys.exit("mutation_check: the default preset did not configure")

    project = Project(top, build, args.target, args.tests, args.exclude, args.jobs)
    guard = Guard(build / "mutation-check")
    if args.max is not None:
        print(f"mutation_check: seed {seed} (--seed {seed} chooses the same mutants again)")
    results = []
    try:
        print("mutation_check: building and testing the code as it is", flush=True)
        r = project.compile(args.build_timeout)
        if r.status != "passed":
            print(r.output[-5000:])
            print("mutation_check: the unmutated tree does not build", file=sys.stderr)
            return 2
        r = project.test(args.timeout or 3600)
        if r.status != "passed":
            print(r.output[-5000:])
            print("mutation_check: the tests fail on the unmutated tree (or none matched)", file=sys.stderr)
            return 2
        timeout = args.timeout or max(60.0, 5 * r.seconds)
        print(f"mutation_check: the tests take {r.seconds:.1f} s; a mutant's run times out after {timeout:.0f} s",
              flush=True)

        for path, text, mutants, total in plans:
            rel = str(path.relative_to(top))
            if project.builds_file(path) is False:
                print(f"{rel}: not built in {build}: skipped (a file of another platform?)")
                results.append((rel, None, total))
                continue
            original = path.read_bytes()
            counts = {"killed": 0, "survived": 0, "timed out": 0, "build failures": 0}
            survivors = []
            for index, mu in enumerate(mutants, 1):
                mutated = mu.apply(text)
                guard.hold(path, original)
                try:
                    path.write_text(mutated)
                    b = project.compile(args.build_timeout)
                    if b.status != "passed":
                        outcome = "build failures"
                    else:
                        t = project.test(timeout)
                        outcome = {"passed": "survived", "failed": "killed", "timeout": "timed out"}.get(t.status, "killed")
                finally:
                    guard.release(path, original)
                counts[outcome] += 1
                shown = text[mu.start : mu.end].replace("\n", " ")
                print(f"  [{index}/{len(mutants)}] {rel}:{mu.line} {mu.operator}: "
                      f"{shown[:40]!s} -> {mu.replacement[:40]!s}: {outcome}", flush=True)
                if outcome == "survived":
                    survivors.append((mu, diff_of(rel, text, mutated)))
            results.append((rel, (len(mutants), counts, survivors), total))
        # The build directory left built from the files as they are.
        project.compile(args.build_timeout)
    except (KeyboardInterrupt, Interrupted) as e:
        print(f"\nmutation_check: stopped ({e or 'Ctrl-C'}); every file is as it was", file=sys.stderr)
        return 130
    finally:
        restore_from_journal(guard.journal)
        guard.close()

    print("\n== mutation check ==")
    for rel, data, total in results:
        if data is None:
            print(f"{rel}: not built in this build directory")
            continue
        count, counts, survivors = data
        sampled = f" (of {total})" if count < total else ""
        print(f"{rel}: {count} mutants{sampled}, {counts['killed']} killed, {counts['survived']} survived, "
              f"{counts['timed out']} timed out, {counts['build failures']} build failures")
        for mu, diff in survivors:
            print(f"survivor {rel}:{mu.line} ({mu.operator}):")
            print(diff, end="" if diff.endswith("\n") else "\n")
    print("\nEach survivor is a fault no test run here noticed: add a test of the behaviour, or "
          "say why the mutant does what the original does.")
    cmd = " ".join(shlex.quote(a) for a in project.test_cmd(None))
    print(f"(tests run: {cmd})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
