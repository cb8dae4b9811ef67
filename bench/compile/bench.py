#!/usr/bin/env python3
"""The compile benchmark (see run). Prints `compile <figure>: <value> <unit>` lines and the ratios
against pandoc; exits non-zero when an output fails its check."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import Driver as InvokeDriver  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build"))
OUT = os.path.join(os.environ.get("VANTREL_BENCH_OUT", os.path.join(ROOT, "bench", "out")), "compile")
DRIVER = os.path.join(BUILD, "bin", "vantrel-invoke")
CHAPTERS, WORDS = 60, 2500
RUNS = 3


def project():
    path = os.path.join(OUT, "p150k")
    if not os.path.exists(os.path.join(path, ".complete")):
        shutil.rmtree(path, ignore_errors=True)
        subprocess.run([os.path.join(ROOT, "bench", "make-project"), path, str(CHAPTERS), str(WORDS), "11"], check=True)
        open(os.path.join(path, ".complete"), "w").close()
    return path


def markdown_for_pandoc(path):
    """The same manuscript as one Markdown file: each chapter's title as a heading, then its text."""
    md = os.path.join(OUT, "manuscript.md")
    layout = json.load(open(os.path.join(path, "project.json"), encoding="utf-8"))
    parts = []
    for node in layout["nodes"][0]["children"]:
        text = open(os.path.join(path, node["path"]), encoding="utf-8").read()
        _, front, body = text.split("---\n", 2)
        title = re.search(r'title: "(.*)"', front).group(1)
        parts.append(f"# {title}\n\n{body.strip()}\n")
    with open(md, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
    return md


class Driver(InvokeDriver):
    """The test driver with a data folder of its own, removed when it closes."""

    def __init__(self):
        self.data = tempfile.mkdtemp(prefix="vantrel-bench-")
        super().__init__(self.data)

    def close(self):
        super().close()
        shutil.rmtree(self.data, ignore_errors=True)


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def alternated(ours, peer, runs):
    """Medians of `runs` timings of each, run in turns: ours, the peer's, ours, ..."""
    a, b = [], []
    for _ in range(runs):
        for fn, into in ((ours, a), (peer, b)):
            start = time.perf_counter()
            fn()
            into.append(time.perf_counter() - start)
    a.sort()
    b.sort()
    return a[len(a) // 2], b[len(b) // 2]


def titles_in_order(text, count):
    at = 0
    for i in range(1, count + 1):
        at = text.find(f"Chapter {i:05d}", at)
        if at < 0:
            return False
        at += 1
    return True


def main():
    if not os.access(DRIVER, os.X_OK):
        print(f"compile: {DRIVER} is not built (target vantrel-invoke)", file=sys.stderr)
        return 1
    os.makedirs(OUT, exist_ok=True)
    path = project()
    md = markdown_for_pandoc(path)
    driver = Driver()
    failures = []
    have_pandoc = shutil.which("pandoc") is not None
    peers = {}
    try:
        driver.call("open_project_cmd", {"path": path})
        formats = driver.call("list_compile_formats_cmd")
        titles = next(f for f in formats if f["id"] == "builtin:document-titles")
        outputs = {}
        ours = {}
        for kind in ("docx", "epub", "pdf"):
            target = os.path.join(OUT, f"book.{kind}")
            args = {"args": {"outPath": target, "outputKind": kind, "format": titles}}
            result = {}
            ours_fn = lambda: result.update(driver.call("compile_cmd", args))
            if kind != "pdf" and have_pandoc:
                # Ours and pandoc's take turns, as many runs each; their medians are compared.
                peer_target = os.path.join(OUT, f"pandoc.{kind}")
                peer_fn = lambda: subprocess.run(["pandoc", "-f", "markdown", "-t", kind, "-o", peer_target, md],
                                                 check=True, capture_output=True)
                ours[kind], peers[kind] = alternated(ours_fn, peer_fn, RUNS)
            else:
                ours[kind] = timed(ours_fn, RUNS if kind != "pdf" else 2)
            outputs[kind] = target
            print(f"compile {kind} time: {ours[kind]:.3f} s")
            if result.get("wordCount", 0) < CHAPTERS * WORDS:
                failures.append(f"{kind}: {result}")
    finally:
        driver.close()

    for kind in ("docx", "epub"):
        if kind in peers:
            print(f"compile pandoc {kind} time: {peers[kind]:.3f} s")
            print(f"compile {kind} ratio vs pandoc: {ours[kind] / peers[kind]:.3f}")

    pages = 0
    if shutil.which("pdfinfo"):
        info = subprocess.run(["pdfinfo", outputs["pdf"]], capture_output=True, text=True).stdout
        pages = int(re.search(r"Pages:\s+(\d+)", info).group(1))
        print(f"compile pdf pages: {pages} pages")
        print(f"compile pdf time per 100 pages: {ours['pdf'] / pages * 100:.3f} s")

    # Every output holds every chapter, in order.
    if shutil.which("pandoc"):
        text = subprocess.run(["pandoc", "-f", "docx", "-t", "plain", outputs["docx"]], capture_output=True, text=True).stdout
        if not titles_in_order(text, CHAPTERS):
            failures.append("docx: chapters missing or out of order")
        text = subprocess.run(["pandoc", "-f", "epub", "-t", "plain", outputs["epub"]], capture_output=True, text=True).stdout
        if not titles_in_order(text, CHAPTERS):
            failures.append("epub: chapters missing or out of order")
    epubcheck = ["java", "-jar", "/usr/share/java/epubcheck.jar"] if os.path.exists("/usr/share/java/epubcheck.jar") else None
    if epubcheck and shutil.which("java"):
        check = subprocess.run(epubcheck + ["-q", outputs["epub"]], capture_output=True, text=True)
        if check.returncode != 0:
            failures.append("epub: epubcheck: " + check.stdout[-2000:] + check.stderr[-2000:])
    if shutil.which("qpdf"):
        check = subprocess.run(["qpdf", "--check", outputs["pdf"]], capture_output=True, text=True)
        if check.returncode != 0:
            failures.append("pdf: qpdf: " + check.stdout[-2000:])
    if shutil.which("pdftotext"):
        text = subprocess.run(["pdftotext", outputs["pdf"], "-"], capture_output=True, text=True).stdout
        if not titles_in_order(text, CHAPTERS):
            failures.append("pdf: chapters missing or out of order")
    for f in failures:
        print(f"compile check failed: {f}", file=sys.stderr)
    print(f"compile outputs checked: {'pass' if not failures else 'fail'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
