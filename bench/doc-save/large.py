#!/usr/bin/env python3
"""The save of one very large chapter (200 MB by default) through the real command road, in a
process of its own: vantrel-invoke opens a project, reads the chapter and saves it changed. Prints
the save's time and the process's peak resident memory (from /usr/bin/time -v) against the
chapter's size.

usage: bench/doc-save/large.py <vantrel-invoke> <work folder> [MEGABYTES]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORDS = ("the lantern swung over harbour water while Mara counted ropes and gulls cried above quiet boats "
         "nobody answered until spring came").split()


def body_of(megabytes):
    # Sentences of a dozen words, a paragraph every ten sentences: the shape of prose.
    sentence = " ".join(WORDS[:12]) + ". "
    paragraph = (sentence * 10).rstrip() + "\n\n"
    count = megabytes * 1024 * 1024 // len(paragraph) + 1
    return paragraph * count


def main():
    invoke, work = sys.argv[1], sys.argv[2]
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    shutil.rmtree(work, ignore_errors=True)
    project = os.path.join(work, "project")
    subprocess.run([os.path.join(HERE, "..", "make-project"), project, "1", "10", "1"], check=True,
                   stdout=subprocess.DEVNULL)
    chapter = "Manuscript/Chapter 00001.md"
    env = dict(os.environ)
    for name in ("data", "config", "home"):
        os.makedirs(os.path.join(work, name), exist_ok=True)
    env.update(XDG_DATA_HOME=os.path.join(work, "data"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               HOME=os.path.join(work, "home"))
    proc = subprocess.Popen(["/usr/bin/time", "-v", invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)

    def ask(cmd, args):
        proc.stdin.write((json.dumps({"cmd": cmd, "args": args}) + "\n").encode())
        proc.stdin.flush()
        for line in proc.stdout:
            answer = json.loads(line)
            if "event" in answer:
                continue
            if "err" in answer:
                sys.exit(f"doc-save-large: {cmd} failed: {json.dumps(answer)[:500]}")
            return answer["ok"]
        sys.exit(f"doc-save-large: no answer to {cmd}")

    ask("open_project_cmd", {"path": project})
    doc = ask("read_document_cmd", {"path": chapter})
    meta = {"id": doc["ulid"], "title": doc["title"]}
    # The chapter grows to the size measured, then is saved once more with a change.
    body = body_of(megabytes)
    first = ask("write_document_cmd", {"args": {"path": chapter, "meta": meta, "body": body,
                                                "expected_hash": doc["content_hash"]}})
    changed = "A new first line.\n\n" + body
    del body
    start = time.monotonic()
    ask("write_document_cmd", {"args": {"path": chapter, "meta": meta, "body": changed,
                                        "expected_hash": first}})
    seconds = time.monotonic() - start
    size = os.path.getsize(os.path.join(project, chapter))
    del changed
    proc.stdin.close()
    proc.stdout.read()
    report = proc.stderr.read().decode(errors="replace")
    proc.wait()
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report)
    if not peak:
        sys.exit("doc-save-large: /usr/bin/time gave no peak memory:\n" + report[-2000:])
    peak_mb = int(peak.group(1)) / 1024
    size_mb = size / (1024 * 1024)
    print(f"doc-save {megabytes} MB chapter save: {seconds:.2f} s")
    print(f"doc-save {megabytes} MB chapter peak memory: {peak_mb:.0f} MB")
    print(f"doc-save {megabytes} MB chapter peak memory per document size: {peak_mb / size_mb:.1f} x")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
