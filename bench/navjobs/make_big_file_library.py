#!/usr/bin/python3
"""Writes a big Serato library of files (no master.sqlite) for the watcher-mode list benchmark.

Usage: make_big_file_library.py OUT_HOME

OUT_HOME/Music/_Serato_/ gets "database V2" with 100,000 tracks, each record carrying the
many fields Serato writes (most of which the reader skips); 2,000 crate files, 200 parents of
9 crates of a track each; "Everything", a crate of 50,000 of the tracks; "Warmup", a crate of
20; and neworder.pref listing the parents. Titles and artists are of the length a DJ's library
has (a mix name, a featured artist), so that a row of the phone's list is about 100 bytes.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "fixtures", "library"))
from make_serato_library import rec, text, u32  # noqa: E402

WORDS = ["House", "Techno", "Deep", "Disco", "Garage", "Acid", "Minimal", "Trance", "Breaks",
         "Dub"]
TITLES = ["Midnight", "Solar", "Velvet", "Golden", "Running", "Neon", "Echo", "Crystal",
          "Paper", "Silent", "Wild", "Blue", "Ночной", "Звезда", "Ритм", "Tanzen"]
MIXES = ["Extended Mix", "Original Mix", "Club Dub", "Radio Edit", "Remastered"]
TRACKS = 100000
EVERYTHING = 50000


def track(a):
    title = "%s %s %s %d (%s)" % (TITLES[a % 16], TITLES[a // 16 % 16], TITLES[a // 256 % 16], a,
                                  MIXES[a % 5])
    artist = "Artist Name %d feat. Singer %d" % (a % 997, a % 89)
    genre = WORDS[a % 10]
    return {
        "path": "Users/dj/Music/%s/%06d %s.mp3" % (genre, a, TITLES[a % 16]),
        "t": title,
        "a": artist,
        "b": "%d.00" % (118 + a % 17),
        "k": "%d%s" % (1 + a % 12, "AB"[a % 2]),
        "c": "Energy %d" % (a % 9) if a % 4 == 0 else None,
        "g": genre,
    }


def track_record(a):
    t = track(a)
    parts = [rec("ttyp", text("mp3")), rec("pfil", text(t["path"])), rec("tsng", text(t["t"])),
             rec("tart", text(t["a"])), rec("talb", text("Album %d" % (a % 4000))),
             rec("tgen", text(t["g"])), rec("tlen", text("06:%02d.%02d" % (a % 60, a % 100))),
             rec("tsiz", text("14.%dMB" % (a % 10))), rec("tbit", text("320.0kbps")),
             rec("tsmp", text("44.1k")), rec("tbpm", text(t["b"])), rec("tkey", text(t["k"])),
             rec("ttyr", text(str(2000 + a % 25))), rec("tadd", text(str(1600000000 + a))),
             rec("uadd", u32(1600000000 + a)), rec("utme", u32(1600000000 + a)),
             rec("bply", b"\x01" if a % 3 == 0 else b"\x00"), rec("bmis", b"\x00"),
             rec("bcrt", b"\x00"), rec("biro", b"\x00")]
    if t["c"]:
        parts.append(rec("tcom", text(t["c"])))
    return rec("otrk", b"".join(parts))


def crate_file(aids):
    out = [rec("vrsn", text("1.0/Serato ScratchLive Crate")),
           rec("osrt", rec("tvcn", text("bpm")) + rec("brev", b"\x00"))]
    for a in aids:
        out.append(rec("otrk", rec("ptrk", text(track(a)["path"]))))
    return b"".join(out)


def main():
    root = os.path.join(sys.argv[1], "Music", "_Serato_")
    sub = os.path.join(root, "Subcrates")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(root, "database V2"), "wb") as f:
        f.write(rec("vrsn", text("2.0/Serato Scratch LIVE Database")))
        for a in range(1, TRACKS + 1):
            f.write(track_record(a))
    order = ["[begin record]"]
    for p in range(200):
        parent = "%s %s %d" % (WORDS[p % 10], WORDS[p // 10 % 10], p)
        order.append("[crate]" + parent)
        with open(os.path.join(sub, parent + ".crate"), "wb") as f:
            f.write(crate_file([1 + p]))
        for k in range(9):
            child = "%s%%%%%s set %d" % (parent, WORDS[k], p * 10 + k)
            with open(os.path.join(sub, child + ".crate"), "wb") as f:
                f.write(crate_file([1 + (p * 10 + k) % TRACKS]))
    for name, aids in (("Everything", range(1, EVERYTHING + 1)), ("Warmup", range(1, 21))):
        order.append("[crate]" + name)
        with open(os.path.join(sub, name + ".crate"), "wb") as f:
            f.write(crate_file(aids))
    order.append("[end record]")
    with open(os.path.join(root, "neworder.pref"), "wb") as f:
        f.write("\n".join(order).encode("utf-16-be"))


if __name__ == "__main__":
    main()
