#!/usr/bin/env python3
"""Times Python's csv.reader over a history day file: the median of the given number of
parses of the text already in memory. Prints the seconds of one parse and the row count."""
import csv
import io
import statistics
import sys
import time


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    with open(path, encoding="utf-8-sig", errors="replace", newline="") as f:
        text = f.read()
    times = []
    rows = 0
    for _ in range(runs):
        stream = io.StringIO(text, newline="")
        t0 = time.perf_counter()
        rows = len(list(csv.reader(stream)))
        times.append(time.perf_counter() - t0)
    print(f"{statistics.median(times):.9f} {rows}")


main()
