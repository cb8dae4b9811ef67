#!/usr/bin/env python3
"""Search on real prose through the search_documents command of a fresh driver process, against
`rg -l -i` over the same files, at 2,000 and 20,000 documents. The queries are drawn from the
documents: whole words and 4-letter prefixes, each common and rare. Each query is run by us and
then by rg, in turns, as often by each; medians are compared. The driver's start-up and its first
open of the project (the whole indexing) are printed apart.

usage: prose.py OUT_DIR"""
import os
import random
import re
import shutil
import sys
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import DRIVER, Driver, documents, median, percentile, prose_project, run_quiet  # noqa: E402

ROUNDS = 5
PER_KIND = 10
NAME = "search prose"


def body_words(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    body = text.split("\n---\n", 1)[-1]
    return [w.lower() for w in re.findall(r"[A-Za-z]+", body)]


def draw_queries(project, seed=5):
    """(kind, query) pairs: common and rare whole words, common and rare 4-letter prefixes, counted
    over a sample of the documents."""
    rng = random.Random(seed)
    files = documents(project)
    sample = rng.sample(files, min(400, len(files)))
    word_df, prefix_df = Counter(), Counter()
    for f in sample:
        words = set(w for w in body_words(f) if len(w) >= 4)
        word_df.update(words)
        prefix_df.update(set(w[:4] for w in words if len(w) >= 5))
    # Ties are broken by the word itself: most_common() keeps the order the words were first met
    # in, which a set's order, and so the interpreter's string hashing, decides from run to run.
    by_df = [w for w, _ in sorted(word_df.items(), key=lambda item: (-item[1], item[0]))]
    prefixes = [p for p, _ in sorted(prefix_df.items(), key=lambda item: (-item[1], item[0]))]
    common_words = by_df[:40]
    rare_words = sorted(w for w, n in word_df.items() if n == 1 and len(w) >= 6)
    common_prefixes = prefixes[:40]
    rare_prefixes = sorted(p for p, n in prefix_df.items() if n <= 2)
    queries = []
    for kind, pool, star in (("common word", common_words, ""), ("rare word", rare_words, ""),
                             ("common prefix", common_prefixes, "*"), ("rare prefix", rare_prefixes, "*")):
        for q in rng.sample(pool, min(PER_KIND, len(pool))):
            queries.append((kind, q + star))
    return queries


def run_size(out, docs, seed, label):
    project = prose_project(docs, 1000, seed)
    data = os.path.join(out, f"prose-data-{docs}")
    shutil.rmtree(data, ignore_errors=True)
    driver = Driver(data)
    try:
        indexing, _ = driver.timed("open_project_cmd", {"path": project})
        queries = draw_queries(project)
        folder = os.path.join(project, "Manuscript")
        rg = lambda q: run_quiet(["rg", "-l", "-i", q.rstrip("*"), folder], ok=(0, 1))  # 1: nothing matched
        # One pass of each first: the files and the index are read in.
        hits = {}
        for _, q in queries:
            hits[q] = len(driver.call("search_documents", {"query": q}))
            rg(q)
        ours, peer = [], []
        ours_by_kind = {}
        for _ in range(ROUNDS):
            for kind, q in queries:
                t, _ = driver.timed("search_documents", {"query": q})
                ours.append(t)
                ours_by_kind.setdefault(kind, []).append(t)
                peer.append(rg(q))
    finally:
        driver.close()
        shutil.rmtree(data, ignore_errors=True)
    name = f"{NAME} {label}"
    print(f"{name} driver start-up: {driver.startup * 1000:.0f} ms")
    print(f"{name} indexing (first open, empty cache): {indexing:.2f} s")
    print(f"{name} hits per query (at most 50): {sum(hits.values()) / len(hits):.1f}")
    for kind, times in ours_by_kind.items():
        print(f"{name} {kind} query median: {median(times) * 1000:.3f} ms")
    print(f"{name} query median: {median(ours) * 1000:.3f} ms")
    print(f"{name} query p99: {percentile(ours, 99) * 1000:.3f} ms")
    print(f"{name} rg -l -i median: {median(peer) * 1000:.1f} ms")
    print(f"{name} ratio vs rg -l -i: {median(ours) / median(peer):.4f}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: prose.py OUT_DIR")
    if not os.access(DRIVER, os.X_OK):
        sys.exit(f"search: {DRIVER} is not built (target vantrel-invoke)")
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    run_size(out, 2000, 3, "2000 docs")
    run_size(out, 20000, 4, "20000 docs")


if __name__ == "__main__":
    main()
