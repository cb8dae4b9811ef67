#!/usr/bin/env python3
"""The project import benchmark (see run). Prints `import-project <figure>: <value> <unit>` lines and
the ratios against pandoc; exits non-zero when an import does not bring every chapter in order."""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Driver  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build"))
OUT = os.path.join(os.environ.get("VANTREL_BENCH_OUT", os.path.join(ROOT, "bench", "out")), "import-project")
DRIVER = os.path.join(BUILD, "bin", "vantrel-invoke")
CHAPTERS, WORDS = 60, 2500
RUNS = 3
NAME = "import-project"


def book_markdown():
    """60 chapters of 2,500 words each, with some emphasis, in paragraphs of about 80 words."""
    rnd = random.Random(11)
    vocab = ["the", "river", "light", "stone", "quiet", "morning", "she", "walked", "toward", "old", "house", "and",
             "remembered", "winter", "letters", "under", "bridge", "voice", "softly", "never", "again", "window",
             "garden", "shadow", "promise", "road", "evening", "bread", "salt", "harbour", "north", "bell"]
    parts = []
    for c in range(1, CHAPTERS + 1):
        parts.append(f"# Chapter {c:05d}\n")
        left = WORDS
        while left > 0:
            n = min(80, left)
            words = [rnd.choice(vocab) for _ in range(n)]
            words[3] = "**" + words[3] + "**"
            words[9] = "*" + words[9] + "*"
            parts.append(" ".join(words) + ".\n")
            left -= n
    return "\n".join(parts)


def sources():
    os.makedirs(OUT, exist_ok=True)
    md = os.path.join(OUT, "book.md")
    docx = os.path.join(OUT, "book.docx")
    epub = os.path.join(OUT, "book.epub")
    if not (os.path.exists(docx) and os.path.exists(epub)):
        with open(md, "w", encoding="utf-8") as f:
            f.write(book_markdown())
        subprocess.run(["pandoc", "-f", "markdown", "-t", "docx", "-o", docx, md], check=True)
        subprocess.run(["pandoc", "-f", "markdown", "-t", "epub", "--metadata", "title=Bench", "-o", epub, md], check=True)
    return {"docx": docx, "epub": epub}


def median(times):
    times = sorted(times)
    return times[len(times) // 2]


def chapters_in_order(root):
    layout = json.load(open(os.path.join(root, "project.json"), encoding="utf-8"))
    paths = [n["path"] for n in layout["nodes"]]
    want = [f"Chapter {c:05d}.md" for c in range(1, CHAPTERS + 1)]
    got = [p for p in paths if p.startswith("Chapter ")]
    if got != want:
        return False
    text = open(os.path.join(root, want[-1]), encoding="utf-8").read()
    return len(text.split()) >= WORDS


def main():
    if not os.access(DRIVER, os.X_OK):
        print(f"{NAME}: {DRIVER} is not built (target vantrel-invoke)", file=sys.stderr)
        return 1
    if not shutil.which("pandoc"):
        print(f"{NAME}: pandoc is not installed", file=sys.stderr)
        return 1
    src = sources()
    work = tempfile.mkdtemp(prefix="vantrel-bench-import-")
    failures = []
    ours, parse = {}, {}
    driver = Driver(os.path.join(work, "data"))
    try:
        for kind, path in src.items():
            times, parse_times = [], []
            for run in range(RUNS):
                start = time.perf_counter()
                detected = driver.call("import_detect_cmd", {"sourcePath": path})
                parse_times.append(time.perf_counter() - start)
                dest = os.path.join(work, f"{kind}-{run}")
                start = time.perf_counter()
                driver.call("import_project_cmd", {"sourcePath": path, "destPath": dest, "name": f"Bench {kind}"})
                times.append(time.perf_counter() - start)
                if run == 0 and (detected["nodeCount"] < CHAPTERS or not chapters_in_order(dest)):
                    failures.append(f"{kind}: chapters missing or out of order")
            ours[kind], parse[kind] = median(times), median(parse_times)
            print(f"{NAME} {kind} import time: {ours[kind]:.3f} s")
            print(f"{NAME} {kind} parse time: {parse[kind]:.3f} s")
    finally:
        driver.close()
        shutil.rmtree(work, ignore_errors=True)

    for kind, path in src.items():
        peer = median([timed_pandoc(kind, path) for _ in range(RUNS)])
        print(f"{NAME} pandoc {kind} time: {peer:.3f} s")
        print(f"{NAME} {kind} ratio vs pandoc: {ours[kind] / peer:.3f}")
    for f in failures:
        print(f"{NAME}: {f}", file=sys.stderr)
    return 1 if failures else 0


def timed_pandoc(kind, path):
    start = time.perf_counter()
    subprocess.run(["pandoc", "-f", kind, "-t", "markdown", "-o", os.devnull, path], check=True, capture_output=True)
    return time.perf_counter() - start


if __name__ == "__main__":
    sys.exit(main())
