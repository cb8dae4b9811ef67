#!/usr/bin/env python3
"""Single-document import through the test driver, as the window sends it: the file's bytes as a
JSON array of numbers in one request.

Figures: the driver process's peak memory importing a 20 MB text file, over the file's size (the
whole process: its start-up, the request line and the import together), and the time of an HTML
file nested 100,000 levels deep.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

build = os.environ.get("VANTREL_BUILD_DIR", "build")
driver = os.path.join(build, "bin", "vantrel-invoke")
if not os.access(driver, os.X_OK):
    sys.exit(f"import-doc: {driver} is not built")


def text_file(size):
    words = ["the", "night", "river", "silver", "she", "walked", "toward", "a", "quiet", "house", "where"]
    out, n, i = [], 0, 0
    while n < size:
        line = " ".join(words[(i + k) % len(words)] for k in range(12)) + ".\n"
        out.append(line)
        n += len(line)
        i += 1
    return "".join(out).encode()[:size]


def request(cmd, args):
    return json.dumps({"cmd": cmd, "args": args}, separators=(",", ":"))


def run(work, lines, timed_line=None):
    """Runs the driver over the request lines; gives its peak memory in bytes and the seconds the
    line at index `timed_line` took from being sent to being answered."""
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               HOME=work)
    p = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    took = None
    for i, line in enumerate(lines):
        start = time.monotonic()
        p.stdin.write(line.encode() + b"\n")
        p.stdin.flush()
        while True:
            answer = json.loads(p.stdout.readline())
            if "event" not in answer:
                break
        if "ok" not in answer:
            sys.exit(f"import-doc: request {i} failed: {json.dumps(answer)[:300]}")
        if i == timed_line:
            took = time.monotonic() - start
    p.stdin.close()
    p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"import-doc: the driver ended with status {status}")
    return usage.ru_maxrss * 1024, took


def opening(work):
    root = os.path.join(work, "Notes.vantrel")
    return [request("create_project_cmd", {"path": root, "name": "Notes"}), request("ensure_story_bible_cmd", {})]


with tempfile.TemporaryDirectory(prefix="import-doc-driver-") as work:

    size = 20 * 1000 * 1000
    body = text_file(size)
    bytes_line = request("import_document_cmd", {"args": {"bytes": list(body), "filename": "big.txt", "entryType": "Note"}})
    del body
    peak, _ = run(work, opening(work) + [bytes_line])
    del bytes_line
    print(f"import-doc text {size // 1000000} MB peak memory: {peak / (1 << 20):.0f} MiB")
    print(f"import-doc text {size // 1000000} MB peak memory over file size: {peak / size:.1f} x")

    depth = 100000
    html = "<p>start</p>" + "<div>" * depth + "deep" + "</div>" * depth + "<p>end</p>"
    html_line = request("import_document_cmd",
                        {"args": {"bytes": list(html.encode()), "filename": "deep.html", "entryType": "Note"}})
    second = tempfile.mkdtemp(dir=work)
    _, took = run(second, opening(second) + [html_line], timed_line=2)
    print(f"import-doc html nested {depth} levels: {took * 1000:.0f} ms")
