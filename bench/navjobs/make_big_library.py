#!/usr/bin/python3
"""Writes a big Serato library (master.sqlite, schema 203) for the main-queue benchmark.

Usage: make_big_library.py OUT_HOME

2,000 crates of a track each: 200 parents of 9 crates each, every parent expanded but the
100th; beside them
"Everything", a crate of all 50,000 tracks, and "Warmup", a crate of 20, whose list is the one
shown. Contexts: 60 the big crate's list, 61 the small one's.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "fixtures", "library"))
from make_master_sqlite import MasterDB, master_path  # noqa: E402

WORDS = ["House", "Techno", "Deep", "Disco", "Garage", "Acid", "Minimal", "Trance", "Breaks",
         "Dub"]
TRACKS = 50000
BIG, SMALL, LIVE = 900, 901, 1


def crate_list(db, ctx, cid, table, aids, active):
    db.list_table(table)
    lc = db.place(cid, LIVE)
    cur = db.conn.cursor()
    rows = []
    for order, aid in enumerate(aids, 1):
        cur.execute("INSERT INTO container_asset (asset_id, location_container_id, list_order) "
                    "VALUES (?, ?, ?)", (aid, lc, order))
        rows.append((aid, order, 1, cur.lastrowid))
    cur.executemany("INSERT INTO %s (asset_id, list_order, is_visible, container_asset_id) "
                    "VALUES (?, ?, ?, ?)" % table, rows)
    db.index("idx_" + table, table, "list_order")
    db.context(ctx, db.codes["crate"][0], table, "idx_" + table, active)


def main():
    home = sys.argv[1]
    path = master_path(home)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.remove(path)
    db = MasterDB(path, 203)
    db.location(LIVE, "file:///", 0)
    db.container(4, None, "Prepare parent", 0)
    db.container(5, None, "Crates root", 0)
    db.container(20, 4, "Prepare", 0)
    for p in range(200):
        pid = 1000 + p
        db.container(pid, 5, "%s %s %d" % (WORDS[p % 10], WORDS[p // 10 % 10], p), 1, p,
                     0 if p == 100 else 1)
        db.member(pid, LIVE, 1 + p)
        for k in range(9):
            cid = 10000 + p * 10 + k
            db.container(cid, pid, "%s set %d" % (WORDS[k], p * 10 + k), 1, k)
            db.member(cid, LIVE, 1 + (p * 10 + k) % TRACKS)
    db.container(BIG, 5, "Everything", 1, 200)
    db.container(SMALL, 5, "Warmup", 1, 201)
    db.conn.executemany(
        "INSERT INTO asset (id, name, artist, bpm, key, portable_id, file_name) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        [(a, "%s %s %d" % (WORDS[a % 10], WORDS[a // 10 % 10], a), "Artist %d" % (a % 97),
          120 + a % 20, "%dA" % (1 + a % 12), "Music/t%d.mp3" % a, "t%d.mp3" % a)
         for a in range(1, TRACKS + 1)])
    crate_list(db, 60, BIG, "list_big", range(1, TRACKS + 1), 0)
    crate_list(db, 61, SMALL, "list_small", range(1, 21), 1)
    db.select(61, 1)
    db.close()


if __name__ == "__main__":
    main()
