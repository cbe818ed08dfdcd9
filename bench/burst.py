#!/usr/bin/env python3
"""Burst benchmark: a thousand downloads started at once from a local nginx.

What vtl holds while they run and once they are over: threads, open files and
resident memory, sampled from /proc, and the wall time until all are done.
Started by bench/burst.sh, which builds vtl first. Standard library only.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the shared nginx and vtl drivers)

COUNT = 1000
SIZE = 256 * 1024
RATE = "128k"  # per connection: each download takes about two seconds alone


def census(pid):
    """Threads, descriptors and resident KiB of pid."""
    base = "/proc/%d" % pid
    threads = len(os.listdir(base + "/task"))
    fds = len(os.listdir(base + "/fd"))
    rss = 0
    with open(base + "/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, fds, rss


def settle(pid, seconds):
    """The census after seconds of quiet, its lowest resident size seen."""
    end = time.time() + seconds
    best = census(pid)
    while time.time() < end:
        time.sleep(0.5)
        c = census(pid)
        best = (c[0], c[1], min(best[2], c[2]))
    return best


def run(binary, workdir):
    data = os.path.join(workdir, "data")
    os.makedirs(data, exist_ok=True)
    os.chmod(data, 0o755)
    for i in range(COUNT):
        with open(os.path.join(data, "f%d.bin" % i), "wb") as f:
            f.write(os.urandom(SIZE))
    extra = "location /burst/ { alias %(data)s/; limit_rate " + RATE + "; }"
    ng = bench.Nginx(data, workdir, probe="/burst/f0.bin", extra=extra)
    dest = os.path.join(workdir, "dl")
    os.makedirs(dest)
    v = bench.Vtl(binary, workdir, dest)
    try:
        pid = v.proc.pid
        time.sleep(1)
        idle = settle(pid, 2)
        urls = [ng.url("burst", "f%d.bin" % i) for i in range(COUNT)]
        v.call("POST", "/api/batch/add", {"urls": urls, "dir": dest, "queue": "main"})
        ids = [it["id"] for it in v.call("GET", "/api/state?since=0")["items"]]
        peak = [0, 0, 0]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                for k, val in enumerate(census(pid)):
                    peak[k] = max(peak[k], val)
                time.sleep(0.02)

        w = threading.Thread(target=watch)
        w.start()
        t0 = time.perf_counter()
        v.call("POST", "/api/bulk", {"ids": ids, "action": "start"})
        v.wait_all(ids, 600)
        wall = time.perf_counter() - t0
        stop.set()
        w.join()
        after = settle(pid, 10)
        return {"count": COUNT, "size": SIZE, "rate": RATE, "wall_s": round(wall, 2),
                "idle": idle, "peak": peak, "after": after}
    finally:
        v.stop()
        ng.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vtl", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="vtl-burst-")
    try:
        r = run(a.vtl, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    with open(os.path.join(a.out, "burst-results.json"), "w") as f:
        json.dump(r, f, indent=1)
    rows = [("threads", 0), ("open files", 1), ("resident MiB", 2)]
    lines = ["# Burst: %d downloads of %d KiB started at once, %s per connection" % (r["count"], r["size"] // 1024, r["rate"]),
             "", "All completed in %.2f s." % r["wall_s"], "",
             "| | idle before | peak | 10 s after |", "|---|---|---|---|"]
    for name, k in rows:
        vals = [r["idle"][k], r["peak"][k], r["after"][k]]
        if k == 2:
            vals = ["%.1f" % (x / 1024) for x in vals]
        lines.append("| %s | %s | %s | %s |" % (name, vals[0], vals[1], vals[2]))
    with open(os.path.join(a.out, "burst-results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
