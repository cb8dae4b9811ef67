#!/usr/bin/env python3
"""Project open on real prose through open_project_cmd, each open in a fresh driver process, at 2,000
and 20,000 documents (or the sizes given): the cold open (empty cache: the whole index is built)
against the sqlite3 tool reading the same files into an FTS5 table, and the warm open of a new
process against its cold open. Cold open, import and warm open take turns, three times; medians are
compared. The driver's start-up is printed apart, and so is what the index's write-ahead log holds
once the driver has closed. So is memory: the driver's peak resident set and the private memory it
holds right after the open answers and a while later with the project still open, against the peak
resident set of the sqlite3 import.

usage: prose.py OUT_DIR [DOCS ...]"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from driver import DRIVER, Driver, median, prose_project, run_peak  # noqa: E402

RUNS = 3
NAME = "lifecycle prose"
SEEDS = {2000: 3, 20000: 4, 100000: 5}  # the seed each size's project is made with; others take 5
SETTLE = 2  # seconds the project stays open before the memory it keeps is read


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
    return run_peak(["sqlite3", db, sql])


def wal_bytes(data):
    total = 0
    for dirpath, _, names in os.walk(data):
        total += sum(os.path.getsize(os.path.join(dirpath, n)) for n in names if n.endswith(".sqlite-wal"))
    return total


class Opened:
    """One open: the driver's start-up, the open's time, and the driver's memory: its peak, the
    private memory right after the answer and SETTLE seconds later."""

    def __init__(self, data, project):
        driver = Driver(data)
        try:
            self.took, _ = driver.timed("open_project_cmd", {"path": project})
            self.peak, self.private = driver.memory()
            time.sleep(SETTLE)
            _, self.kept = driver.memory()
        finally:
            driver.close()
        self.startup = driver.startup


def mb(n):
    return f"{n / 1e6:.0f} MB"


def run_size(out, docs, seed):
    project = prose_project(docs, 1000, seed)
    work = os.path.join(out, "prose-work")
    os.makedirs(work, exist_ok=True)
    colds, warms, peers, startup, wal = [], [], [], [], []
    for _ in range(RUNS):
        data = os.path.join(work, f"data-{docs}")
        shutil.rmtree(data, ignore_errors=True)
        colds.append(Opened(data, project))
        peers.append(peer_import(project, os.path.join(work, "peer.sqlite")))
        warms.append(Opened(data, project))
        startup += [colds[-1].startup, warms[-1].startup]
        wal.append(wal_bytes(data))
        shutil.rmtree(data, ignore_errors=True)
    c, w, p = median([o.took for o in colds]), median([o.took for o in warms]), median([t for t, _ in peers])
    peer_peak = median([m for _, m in peers])
    name = f"{NAME} {docs} docs"
    print(f"{name} driver start-up: {median(startup) * 1000:.0f} ms")
    print(f"{name} cold open: {c * 1000:.0f} ms")
    print(f"{name} sqlite3 read and fts5 import: {p * 1000:.0f} ms")
    print(f"{name} cold open ratio vs sqlite3 read and fts5 import: {c / p:.2f}")
    print(f"{name} warm open in a new process: {w * 1000:.0f} ms")
    print(f"{name} warm open ratio vs cold open: {w / c:.3f}")
    print(f"{name} write-ahead log left after close: {max(wal) / 1e6:.1f} MB")
    print(f"{name} sqlite3 read and fts5 import peak memory: {mb(peer_peak)}")
    for what, opens in (("cold open", colds), ("warm open", warms)):
        print(f"{name} {what} peak memory: {mb(median([o.peak for o in opens]))}")
        print(f"{name} {what} private memory at the answer: {mb(median([o.private for o in opens]))}")
        print(f"{name} {what} private memory {SETTLE} s later: {mb(median([o.kept for o in opens]))}")
    cold_peak, cold_kept = median([o.peak for o in colds]), median([o.kept for o in colds])
    print(f"{name} cold open peak memory ratio vs sqlite3 read and fts5 import: {cold_peak / peer_peak:.2f}")
    print(f"{name} cold open memory kept ratio vs sqlite3 read and fts5 import peak: {cold_kept / peer_peak:.2f}")


def main():
    if len(sys.argv) < 2 or not all(a.isdigit() for a in sys.argv[2:]):
        sys.exit("usage: prose.py OUT_DIR [DOCS ...]")
    if not os.access(DRIVER, os.X_OK):
        sys.exit(f"lifecycle: {DRIVER} is not built (target vantrel-invoke)")
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    for docs in [int(a) for a in sys.argv[2:]] or [2000, 20000]:
        run_size(out, docs, SEEDS.get(docs, 5))


if __name__ == "__main__":
    main()
