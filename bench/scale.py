#!/usr/bin/env python3
"""The download list at scale, through the local API over the socket: a fresh
vtl with N downloads (the last M of them of one file name in one folder),
none started. Prints the memory of the process, the time of adds, of quiet
polls (nothing changed since the client's revision) and of full polls.

Started by bench/scale.sh. Standard library only.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the Vtl driver)


def q(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))] if v else 0.0


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return (time.perf_counter() - t0) * 1000, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vtl", required=True)
    ap.add_argument("--downloads", type=int, default=10000)
    ap.add_argument("--same", type=int, default=1000)
    ap.add_argument("--polls", type=int, default=200)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vtl-scale-")
    dl = os.path.join(work, "dl")
    os.makedirs(dl)
    v = bench.Vtl(a.vtl, work, dl)
    try:
        rss0 = v.peak_rss_kib()
        distinct, one = [], []
        n_distinct = a.downloads - a.same
        for i in range(n_distinct):
            t, _ = timed(lambda: v.add("http://127.0.0.1:9/f%d.bin" % i, dl, start=False, queue="main"))
            distinct.append(t)
        for i in range(a.same):
            t, _ = timed(lambda: v.add("http://127.0.0.1:9/same.bin?i=%d" % i, dl, start=False, queue="main"))
            one.append(t)
        with open("/proc/%d/status" % v.proc.pid) as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        t, full = timed(lambda: v.call("GET", "/api/state?since=0&cid=bench"))
        rev = full["rev"]
        quiet = [timed(lambda: v.call("GET", "/api/state?since=%d&cid=bench" % rev))[0] for _ in range(a.polls)]
        whole = [timed(lambda: v.call("GET", "/api/state?since=0&cid=bench"))[0] for _ in range(max(5, a.polls // 10))]
        late = [timed(lambda: v.add("http://127.0.0.1:9/late%d.bin" % i, dl, start=False, queue="main"))[0]
                for i in range(50)]
        print("over the socket (a new connection per request):")
        print("downloads in the list: %d (%d of one name)" % (a.downloads, a.same))
        print("memory: %.1f MB resident (start: %.1f MB)" % (rss * 1.024 / 1000, rss0 * 1.024 / 1000))
        print("add, distinct names: median %.3f ms, p99 %.3f ms, max %.3f ms"
              % (statistics.median(distinct) if distinct else 0, q(distinct, 0.99), max(distinct or [0])))
        print("add, one name (%d copies): median %.3f ms, p99 %.3f ms, max %.3f ms"
              % (a.same, statistics.median(one) if one else 0, q(one, 0.99), max(one or [0])))
        print("add with %d in the list: median %.3f ms, max %.3f ms" % (a.downloads, statistics.median(late), max(late)))
        print("quiet poll: median %.3f ms, p99 %.3f ms" % (statistics.median(quiet), q(quiet, 0.99)))
        print("full poll: median %.3f ms, max %.3f ms" % (statistics.median(whole), max(whole)))
    finally:
        v.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
