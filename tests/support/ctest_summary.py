#!/usr/bin/env python3
"""ctest_summary.py PASS JUNIT SECONDS: the short account of one ctest run.

Reads the JUnit file ctest wrote (--output-junit) and prints the output of
every test that failed (its last lines), then one line
"PASS: N passed, N failed, N skipped, T s". Writes the same line to
JUNIT's folder as PASS.summary and the skipped tests, one a line with the
reason each gave, as PASS.skipped, for tools/test to show at its end.
Exits 1 when a test failed or the file cannot be read, else 0.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

TAIL = 200  # lines of a failing test's output shown


def skip_reason(out, message):
    # GoogleTest: "file:line: Skipped", the message lines, "[  SKIPPED ] ...".
    m = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", out, re.S)
    if m and m.group(1).strip():
        return " ".join(line.strip() for line in m.group(1).splitlines() if line.strip())
    # A script that exits with the skip code says why on its last line.
    lines = [line.strip() for line in out.splitlines() if line.strip()]
    if lines:
        return lines[-1]
    return message or "no reason given"


def main():
    if len(sys.argv) != 4:
        print("usage: ctest_summary.py PASS JUNIT SECONDS", file=sys.stderr)
        return 2
    name, junit, seconds = sys.argv[1:]
    folder = os.path.dirname(os.path.abspath(junit))
    passed, failed, skipped = 0, [], []
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError) as e:
        line = f"{name}: 0 passed, 1 failed, 0 skipped (no test results: {e})"
        print(line)
        with open(os.path.join(folder, name + ".summary"), "w") as f:
            f.write(line + "\n")
        open(os.path.join(folder, name + ".skipped"), "w").close()
        return 1
    for case in root.iter("testcase"):
        test = case.get("name", "?")
        status = case.get("status", "")
        out = case.findtext("system-out") or ""
        if status == "run":
            passed += 1
            continue
        if status in ("notrun", "disabled"):
            node = case.find("skipped")
            message = node.get("message", "") if node is not None else ""
            # Not run for a reason of its own choosing (a skip code or
            # pattern, or disabled), rather than a missing executable or
            # fixture, which ctest counts as a failure too.
            if status == "disabled" or message.startswith("SKIP_") or message == "Disabled":
                skipped.append((test, skip_reason(out, message)))
                continue
        node = case.find("failure")
        message = node.get("message", "") if node is not None else ""
        failed.append((test, message, out))

    for test, message, out in failed:
        lines = out.rstrip("\n").splitlines()
        print(f"---- {name}: {test} failed{': ' + message if message else ''}")
        if len(lines) > TAIL:
            print(f"     (last {TAIL} of {len(lines)} lines)")
        for line in lines[-TAIL:]:
            print(line)
    line = f"{name}: {passed} passed, {len(failed)} failed, {len(skipped)} skipped, {seconds} s"
    print(line)
    with open(os.path.join(folder, name + ".summary"), "w") as f:
        f.write(line + "\n")
    with open(os.path.join(folder, name + ".skipped"), "w") as f:
        for test, reason in skipped:
            f.write(f"{name}  {test}: {reason}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
