#!/usr/bin/env python3
"""Lists the tests that failed in one run of scripts/test.sh, each with its first failure line, from the logs
that run kept, so that a reader need not search thousands of lines for them.

  test-summary.py [--ctest CONSOLE_LOG LAST_TEST_LOG] [--web LOG] [--fuzz LOG]

Prints nothing for a log that is missing or shows no failure; exits 0 either way."""

import os
import re
import sys

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
GTEST_FAILURE = re.compile(r"^(.*?):(\d+): Failure$")
CRASH = re.compile(r"(ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|"
                   r"terminate called|Segmentation fault|Aborted|deadly signal|SUMMARY: )")
CTEST_FAILED = re.compile(r"^\s*\d+\s+-\s+(.+?)\s+\((.+)\)\s*$")
CTEST_CLOSING = re.compile(r"^\d+% tests passed, \d+ tests? failed out of \d+")


def read_lines(path):
    if not path or not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        return [ANSI.sub("", line.rstrip("\n")) for line in f]


def shorten(text, limit=300):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


def first_failure(output):
    """The first line that tells what went wrong in a test's output (with what follows a gtest failure)."""
    for i, line in enumerate(output):
        m = GTEST_FAILURE.match(line)
        if m:
            rest = [l.strip() for l in output[i + 1 : i + 6] if l.strip() and not l.startswith("[")]
            return shorten(f"{os.path.basename(m.group(1))}:{m.group(2)}: " + " / ".join(rest[:4]))
        if CRASH.search(line):
            return shorten(line.strip())
    for line in output:
        if line.startswith("[  FAILED  ]"):
            return shorten(line)
    tail = [l for l in output if l.strip()]
    return shorten("last output: " + tail[-1]) if tail else "no output"


def test_outputs(last_test_log):
    """Each test's output in ctest's LastTest.log, by test name."""
    outputs, name, lines, inside = {}, None, [], False
    for line in last_test_log or []:
        m = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if m:
            name, lines, inside = m.group(1).strip(), [], False
        elif line == "Output:":
            inside = None  # the ruler comes next
        elif inside is None and line.startswith("-----"):
            inside = True
        elif inside and line.startswith("<end of output>"):
            inside = False
            if name:
                outputs[name] = lines
        elif inside:
            lines.append(line)
    return outputs


def ctest_failures(console, last_test_log):
    out, closing = [], None
    listing = False
    for line in console:
        if CTEST_CLOSING.match(line):
            closing = line.strip()
        if line.startswith("The following tests FAILED:"):
            listing = True
            continue
        if listing:
            m = CTEST_FAILED.match(line)
            if m:
                out.append((m.group(1), m.group(2)))
            elif line.strip():
                listing = False
    outputs = test_outputs(last_test_log)
    rows = []
    for name, status in out:
        why = first_failure(outputs.get(name, []))
        rows.append(f"  {name} ({status}): {why}")
    return closing, rows


def web_failures(log):
    rows, seen = [], set()
    for i, line in enumerate(log):
        m = re.match(r"^\s*(?:×\s+)?FAIL\s+(.+?)\s*$", line)
        if m and m.group(1) not in seen:
            seen.add(m.group(1))
            why = next((l.strip() for l in log[i + 1 : i + 30]
                        if l.strip() and not re.match(r"^\s*(FAIL|⎯|❯|→)", l)), "")
            rows.append(f"  {m.group(1)}: {shorten(why)}")
        elif re.search(r"error TS\d+:|^\s*(npm ERR!|npm error) ", line) and line.strip() not in seen:
            seen.add(line.strip())
            rows.append(f"  {shorten(line.strip())}")
    return rows[:50]


def fuzz_failures(log):
    rows, target, reported = [], None, set()
    for line in log:
        m = re.match(r"^fuzz: (\S+) for \d+s$", line)
        if m:
            target = m.group(1)
            continue
        m = re.match(r"^fuzz: no target (\S+)", line)
        if m:
            rows.append(f"  {m.group(1)}: no such target")
        elif target and target not in reported and CRASH.search(line):
            reported.add(target)
            rows.append(f"  {target}: {shorten(line.strip())}")
    return rows


def main(argv):
    args = {}
    i = 0
    while i < len(argv):
        if argv[i] == "--ctest":
            args["ctest"] = (argv[i + 1], argv[i + 2])
            i += 3
        elif argv[i] in ("--web", "--fuzz"):
            args[argv[i][2:]] = argv[i + 1]
            i += 2
        else:
            print(__doc__, file=sys.stderr)
            return 2
    print("\n========== Summary of failures ==========")
    if "ctest" in args:
        console = read_lines(args["ctest"][0])
        if console is not None:
            closing, rows = ctest_failures(console, read_lines(args["ctest"][1]))
            if rows:
                print(f"C++ tests (ctest), {len(rows)} failed:")
                print("\n".join(rows))
            if closing:
                print(closing)
    for kind, title, read in (("web", "Web tests (npm test)", web_failures), ("fuzz", "Fuzz runs", fuzz_failures)):
        log = read_lines(args.get(kind))
        if log is None:
            continue
        rows = read(log)
        if rows:
            print(f"{title}:")
            print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
