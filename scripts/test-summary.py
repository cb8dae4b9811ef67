#!/usr/bin/env python3
"""Adds up the results every suite left in the results folder and prints the summary line."""
import json
import pathlib
import sys

folder = pathlib.Path(sys.argv[1])
passed = failed = skipped = 0
for f in sorted(folder.glob("*.json")):
    try:
        data = json.loads(f.read_text())
    except Exception:
        print(f"{f.name}: unreadable results", file=sys.stderr)
        failed += 1
        continue
    if "testsuites" in data and isinstance(data["testsuites"], list):  # GoogleTest
        for suite in data["testsuites"]:
            for case in suite.get("testsuite", []):
                if case.get("result") == "SKIPPED" or case.get("status") == "NOTRUN":
                    skipped += 1
                elif case.get("failures"):
                    failed += 1
                else:
                    passed += 1
    elif "numPassedTests" in data:  # Vitest / Jest JSON reporter
        passed += data.get("numPassedTests", 0)
        failed += data.get("numFailedTests", 0)
        skipped += data.get("numPendingTests", 0) + data.get("numTodoTests", 0)
    elif "passed" in data and "failed" in data:  # our own runners
        passed += data["passed"]
        failed += data["failed"]
        skipped += data.get("skipped", 0)
# Suites that ctest reports as failed but whose results file shows no failure (a crash, a time-out,
# a binary that would not start) count as one failed test each. The sanitizer run's log
# (sanitize-ctest.log) names suites whose results were copied here as sanitize-<name>.json; its
# suites that leave no results file (the fuzz inputs' replays) count as one test each.
for log_name, prefix in (("ctest.log", ""), ("sanitize-ctest.log", "sanitize-")):
    ctest_log = folder / log_name
    if not ctest_log.exists():
        continue
    in_list = False
    for raw in ctest_log.read_text(errors="replace").splitlines():
        if prefix and not in_list:
            done = raw.split(": ", 1)
            if len(done) == 2 and " Test #" in raw and "Passed" in done[1]:
                name = done[1].split(" ", 1)[0]
                if not (folder / f"{prefix}{name}.json").exists():
                    passed += 1
        if raw.startswith("The following tests FAILED:"):
            in_list = True
            continue
        if not in_list:
            continue
        parts = raw.strip().split(" - ", 1)
        if len(parts) != 2 or not parts[0].isdigit():
            break
        name = parts[1].rsplit(" (", 1)[0].strip()
        results = folder / f"{prefix}{name}.json"
        counted = False
        if results.exists():
            try:
                data = json.loads(results.read_text())
                counted = any(case.get("failures") for suite in data.get("testsuites", [])
                              for case in suite.get("testsuite", []))
            except Exception:
                counted = True  # already counted above as unreadable
        if not counted:
            print(f"{prefix}{name}: failed without a test failure on record ({parts[1].rsplit(' (', 1)[-1].rstrip(')')})",
                  file=sys.stderr)
            failed += 1
line = f"{passed} passed, {failed} failed"
if skipped:
    line += f", {skipped} skipped"
print(line)
sys.exit(1 if failed else 0)
