#!/usr/bin/env python3
"""Project open on real prose through open_project_cmd, each open in a fresh driver process, at 2,000
and 20,000 documents: the cold open (empty cache: the whole index is built) against the sqlite3 tool
reading the same files into an FTS5 table, and the warm open of a new process against its cold
open. Cold open, import and warm open take turns, three times; medians are compared. The driver's
start-up is printed apart, and so is what the index's write-ahead log holds once the driver has
closed.

usage: prose.py OUT_DIR"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import DRIVER, Driver, median, prose_project, run_quiet  # noqa: E402

RUNS = 3
NAME = "lifecycle prose"


def peer_import(project, db):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    folder = project.replace("'", "''")
    sql = ("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
           "CREATE VIRTUAL TABLE t USING fts5(ulid UNINDEXED, title, synopsis, body, "
           "tokenize = 'unicode61 remove_diacritics 2');"
           "BEGIN; INSERT INTO t(ulid, title, synopsis, body) SELECT name, name, NULL, readfile(name) FROM fsdir('"
           + folder + "') WHERE name LIKE '%.md'; COMMIT;")
    return run_quiet(["sqlite3", db, sql])


def wal_bytes(data):
    total = 0
    for dirpath, _, names in os.walk(data):
        total += sum(os.path.getsize(os.path.join(dirpath, n)) for n in names if n.endswith(".sqlite-wal"))
    return total


def open_once(data, project):
    driver = Driver(data)
    try:
        took, _ = driver.timed("open_project_cmd", {"path": project})
    finally:
        driver.close()
    return driver.startup, took


def run_size(out, docs, seed):
    project = prose_project(docs, 1000, seed)
    work = os.path.join(out, "prose-work")
    os.makedirs(work, exist_ok=True)
    cold, warm, peer, startup, wal = [], [], [], [], []
    for _ in range(RUNS):
        data = os.path.join(work, f"data-{docs}")
        shutil.rmtree(data, ignore_errors=True)
        s, t = open_once(data, project)
        startup.append(s)
        cold.append(t)
        peer.append(peer_import(project, os.path.join(work, "peer.sqlite")))
        s, t = open_once(data, project)
        startup.append(s)
        warm.append(t)
        wal.append(wal_bytes(data))
        shutil.rmtree(data, ignore_errors=True)
    c, w, p = median(cold), median(warm), median(peer)
    name = f"{NAME} {docs} docs"
    print(f"{name} driver start-up: {median(startup) * 1000:.0f} ms")
    print(f"{name} cold open: {c * 1000:.0f} ms")
    print(f"{name} sqlite3 read and fts5 import: {p * 1000:.0f} ms")
    print(f"{name} cold open ratio vs sqlite3 read and fts5 import: {c / p:.2f}")
    print(f"{name} warm open in a new process: {w * 1000:.0f} ms")
    print(f"{name} warm open ratio vs cold open: {w / c:.3f}")
    print(f"{name} write-ahead log left after close: {max(wal) / 1e6:.1f} MB")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: prose.py OUT_DIR")
    if not os.access(DRIVER, os.X_OK):
        sys.exit(f"lifecycle: {DRIVER} is not built (target vantrel-invoke)")
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    run_size(out, 2000, 3)
    run_size(out, 20000, 4)


if __name__ == "__main__":
    main()
