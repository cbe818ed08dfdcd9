#!/usr/bin/env python3
"""Torrent benchmark: vtl (through its local API) against aria2c and
transmission-cli, each fetching the same .torrent from the same local swarm
(tests/support/swarm.py: 4 seeders on 127.0.0.2-5 and a tracker on
127.0.0.1). Each result is checked by SHA-256 against the seeders' copy.

Started by bench/torrent.sh. Standard library only, but the swarm needs
libtorrent's Python binding (python3-libtorrent).
"""

import argparse
import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Vtl, log, machine, free_port, MiB  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SWARM = os.path.join(HERE, "..", "tests", "support", "swarm.py")
TOOLS = ["vtl", "aria2c", "transmission-cli"]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


def start_swarm(workdir, size, seeders, piece, net):
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-u", SWARM, "--dir", workdir, "--seeders", str(seeders), "--tracker", "--v1",
         "--piece", str(piece), "--file", "data.bin:%d" % size, "--net", net],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError("the swarm did not start: " + proc.stderr.read().decode(errors="replace")[-600:])
    return proc, json.loads(line)


def timed_process(cmd, workdir, done_file=None):
    """Runs cmd under /usr/bin/time: wall seconds (to done_file's time when
    given: the moment the tool said it finished), CPU seconds."""
    tf = os.path.join(workdir, "time.txt")
    t0 = time.time()
    r = subprocess.run(["/usr/bin/time", "-f", "%U %S", "-o", tf] + cmd, cwd=workdir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=900)
    wall = time.time() - t0
    with open(tf) as f:
        u, s = f.read().split()[-2:]
    if done_file:
        if not os.path.exists(done_file):
            raise RuntimeError("%s ended (%d) without finishing: %s" % (cmd[0], r.returncode, r.stderr.decode(errors="replace")[-400:]))
        with open(done_file) as f:
            wall = float(f.read().strip()) - t0
    elif r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], r.returncode, r.stderr.decode(errors="replace")[-400:]))
    return wall, float(u) + float(s)


def run_aria2c(torrent, dest, workdir):
    cmd = ["aria2c", "-q", "--no-conf", "--summary-interval=0", "--console-log-level=error", "-d", dest,
           "--seed-time=0", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
           "--listen-port=%d" % free_port(), torrent]
    return timed_process(cmd, workdir)


def run_transmission(torrent, dest, workdir):
    conf = os.path.join(workdir, "tr-conf")
    os.makedirs(conf, exist_ok=True)
    with open(os.path.join(conf, "settings.json"), "w") as f:
        # Its uTP got no data at all from the library's seeders here: TCP only.
        json.dump({"dht-enabled": False, "lpd-enabled": False, "port-forwarding-enabled": False, "utp-enabled": False,
                   "peer-port": free_port(), "ratio-limit-enabled": False, "speed-limit-up-enabled": False,
                   "speed-limit-down-enabled": False, "message-level": 0}, f)
    done = os.path.join(workdir, "tr-done")
    script = os.path.join(workdir, "tr-finish.sh")
    # transmission-cli seeds on without end: the finish script notes the time
    # and ends it.
    with open(script, "w") as f:
        f.write("#!/bin/sh\ndate +%%s.%%N > %s\nkill -TERM $PPID\n" % done)
    os.chmod(script, 0o755)
    cmd = ["transmission-cli", "-g", conf, "-w", dest, "-f", script, "-M", "-D", "-U", torrent]
    return timed_process(cmd, workdir, done_file=done)


def run_vtl(binary, torrent, dest, workdir, encryption):
    v = Vtl(binary, workdir, dest)
    try:
        s = v.call("GET", "/api/settings")["settings"]
        s["torrent"] = dict(s.get("torrent") or {}, seed="stop", dht=False, lsd=False, upnp=False,
                           encryption=encryption)
        v.call("PUT", "/api/settings", s)
        with open(torrent, "rb") as f:
            body = f.read()
        cpu0 = v.cpu_seconds()
        t0 = time.time()
        conn = http.client.HTTPConnection("127.0.0.1", v.port, timeout=30)
        conn.request("POST", "/api/torrents?start=1", body=body,
                     headers={"X-VTL-Token": v.token, "Content-Type": "application/x-bittorrent"})
        r = conn.getresponse()
        answer = json.loads(r.read())
        conn.close()
        if r.status != 200:
            raise RuntimeError("vtl refused the torrent: %s" % answer)
        did = answer["download"]["id"]
        views = v.wait_all([did], 900)
        cpu = v.cpu_seconds() - cpu0
        wall = views[did]["finished"] / 1000.0 - t0
        return wall, cpu, views[did].get("path") or os.path.join(dest, views[did]["fileName"])
    finally:
        v.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vtl", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seeders", type=int, default=4)
    ap.add_argument("--piece-kib", type=int, default=256)
    ap.add_argument("--tools", default=",".join(TOOLS))
    # The seeders' network (see swarm.py --net): transmission-cli never
    # dials a peer on 127.x.
    ap.add_argument("--net", default="127.0.0")
    # Where the tools write (a tmpfs folder measures the clients without the disk).
    ap.add_argument("--dest-root", default="")
    ap.add_argument("--vtl-encryption", default="prefer", choices=["prefer", "require", "off"])
    a = ap.parse_args()
    tools = [t for t in a.tools.split(",") if t]
    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vtl-torrent-bench-", dir=a.out)
    size = a.size_mib * MiB
    log("making %d MiB and %d seeders" % (a.size_mib, a.seeders))
    swarm, info = start_swarm(os.path.join(work, "swarm"), size, a.seeders, a.piece_kib * 1024, a.net)
    results = {t: [] for t in tools}
    try:
        want = sha256(os.path.join(info["data"], "set", "data.bin"))
        for run in range(a.runs):
            for tool in tools:
                wd = os.path.join(work, "%s-%d" % (tool, run))
                os.makedirs(wd)
                dest = os.path.join(a.dest_root or wd, "dl-%s-%d" % (tool, run))
                os.makedirs(dest)
                if tool == "vtl":
                    wall, cpu, path = run_vtl(a.vtl, info["torrent"], dest, wd, a.vtl_encryption)
                    got = os.path.join(path, "data.bin")
                elif tool == "aria2c":
                    wall, cpu = run_aria2c(info["torrent"], dest, wd)
                    got = os.path.join(dest, "set", "data.bin")
                else:
                    wall, cpu = run_transmission(info["torrent"], dest, wd)
                    got = os.path.join(dest, "set", "data.bin")
                if sha256(got) != want:
                    raise RuntimeError("%s: wrong bytes in %s" % (tool, got))
                results[tool].append((wall, cpu))
                log("run %d %-16s %6.2f s  %6.2f CPU s  %6.1f MiB/s" % (run + 1, tool, wall, cpu, a.size_mib / wall))
                shutil.rmtree(dest)
    finally:
        swarm.terminate()
        swarm.wait()
    med = {t: (statistics.median(w for w, _ in r), statistics.median(c for _, c in r)) for t, r in results.items() if r}
    mach = machine()
    lines = ["# Torrent benchmark", "",
             "%d MiB in one file, pieces of %d KiB, from %d local seeders (tracker on %s.1), "
             "median of %d runs; DHT and local discovery off for every tool; written to %s; vtl's encryption %s." % (
                 a.size_mib, a.piece_kib, a.seeders, a.net, a.runs, "tmpfs" if a.dest_root else "the disk", a.vtl_encryption),
             "Machine: %s, %s cores, load %s." % (mach.get("cpu", "?"), mach.get("cores"), mach.get("load")), "",
             "| tool | time s | MiB/s | CPU s | time / vtl's | CPU / vtl's |", "|---|---|---|---|---|---|"]
    base = med.get("vtl")
    for t, (w, c) in med.items():
        rt = "%.2f" % (w / base[0]) if base else "-"
        rc = "%.2f" % (c / base[1]) if base and base[1] > 0 else "-"
        lines.append("| %s | %.2f | %.1f | %.2f | %s | %s |" % (t, w, a.size_mib / w, c, rt, rc))
    text = "\n".join(lines) + "\n"
    name = "torrent-results" + ("-tmpfs" if a.dest_root else "") + ("-enc-" + a.vtl_encryption if a.vtl_encryption != "prefer" else "")
    with open(os.path.join(a.out, name + ".md"), "w") as f:
        f.write(text)
    with open(os.path.join(a.out, name + ".json"), "w") as f:
        json.dump({"runs": results, "median": med, "machine": mach}, f, indent=1)
    print(text)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
