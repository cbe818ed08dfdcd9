#!/usr/bin/env python3
"""Local API server under load: the CPU of the idle program while many
kept-alive connections sit idle, and the time of connect-and-ping rounds.

Started by bench/api_load.sh, which builds vtl first. Standard library
only; every connection goes to 127.0.0.1.
"""

import argparse
import json
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(msg):
    print(msg, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def ping_request(port, keep_alive):
    conn = "keep-alive" if keep_alive else "close"
    return ("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: %s\r\n\r\n" % (port, conn)).encode()


def read_answer(sock):
    """One whole answer (head and a body of Content-Length bytes)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the answer")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("unexpected answer: %r" % head[:80])
    return body


def start_vtl(vtl, home, port):
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/share",
                "VTL_DATA_DIR": ""})
    data = os.path.join(home, "data")
    proc = subprocess.Popen([vtl, "--data-dir", data, "--no-ui", "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(ping_request(port, False))
                read_answer(s)
                return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("vtl did not start")


def idle_cpu(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds * 100.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vtl", required=True)
    ap.add_argument("--conns", type=int, default=500)
    ap.add_argument("--idle-seconds", type=float, default=30)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.conns + 100
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    home = tempfile.mkdtemp(prefix="vtl-api-bench-")
    port = free_port()
    proc = start_vtl(args.vtl, home, port)
    results = {"machine": "%s, %d cores, %s" % (platform.processor() or platform.machine(), os.cpu_count(),
                                                 platform.platform())}
    try:
        time.sleep(2)  # start-up work done
        results["idle_cpu_no_connections_pct"] = idle_cpu(proc.pid, args.idle_seconds)
        results["threads_no_connections"] = threads_of(proc.pid)

        # Kept-alive connections that each made one request and then sit idle.
        socks = []
        for _ in range(args.conns):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(s)
            try:
                s.sendall(ping_request(port, True))
                read_answer(s)
            except OSError:
                pass  # closed by the server to make room for a newer one
        time.sleep(1)
        open_now = 0
        for s in socks:
            s.setblocking(False)
            try:
                open_now += 0 if s.recv(1, socket.MSG_PEEK) == b"" else 1
            except BlockingIOError:
                open_now += 1
            except OSError:
                pass
        results["kept_alive_opened"] = args.conns
        results["kept_alive_still_open"] = open_now
        results["threads_with_connections"] = threads_of(proc.pid)
        results["idle_cpu_with_connections_pct"] = idle_cpu(proc.pid, args.idle_seconds)
        for s in socks:
            s.close()
        time.sleep(1)

        # Connect, ping, close, one after another.
        runs = []
        per_round = []
        for _ in range(args.runs):
            t0 = time.perf_counter()
            for _ in range(args.rounds):
                r0 = time.perf_counter()
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    s.sendall(ping_request(port, False))
                    read_answer(s)
                per_round.append(time.perf_counter() - r0)
            runs.append(time.perf_counter() - t0)
        per_round.sort()
        results["connect_ping_rounds"] = args.rounds
        results["connect_ping_seconds_per_run"] = runs
        results["connect_ping_median_run_s"] = statistics.median(runs)
        results["connect_ping_round_p50_ms"] = per_round[len(per_round) // 2] * 1000
        results["connect_ping_round_p99_ms"] = per_round[int(len(per_round) * 0.99)] * 1000
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)

    print(json.dumps(results, indent=2))
    log("")
    log("machine: %s" % results["machine"])
    log("idle CPU, no connections:            %.3f %% of a core (%d threads)" %
        (results["idle_cpu_no_connections_pct"], results["threads_no_connections"]))
    log("idle CPU, %d kept-alive connections: %.3f %% of a core (%d still open, %d threads)" %
        (args.conns, results["idle_cpu_with_connections_pct"], results["kept_alive_still_open"],
         results["threads_with_connections"]))
    log("%d connect-and-ping rounds: median %.3f s per run of %d runs (round p50 %.3f ms, p99 %.3f ms)" %
        (args.rounds, results["connect_ping_median_run_s"], args.runs, results["connect_ping_round_p50_ms"],
         results["connect_ping_round_p99_ms"]))


if __name__ == "__main__":
    main()
