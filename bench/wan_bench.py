#!/usr/bin/env python3
"""Emulated-link benchmark: vtl (driven through its local API) against curl,
aria2c -x16 -s16 and axel -n 16, all fetching from an nginx in a network
namespace behind a shaped link.

Started by bench/wan.sh, which builds vtl and sets up the link (namespace,
tap devices, hub, wirefilter) and removes it afterwards; this harness sets
the link's delay, rate and loss per scenario, checks them with curl, runs
nginx inside the namespace and the tools on the host. Standard library only.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import bench as b

MiB = 1 << 20

CONNS = 16                    # vtl's maxConns, aria2c -x/-s, axel -n
SMALL_COUNT = 200
SMALL_SIZE = 256 << 10
CAP_RATE = "2m"               # proxy_download_rate per TCP connection
FILES = {"big.bin": 256 * MiB, "mid.bin": 64 * MiB, "cap.bin": 128 * MiB, "tiny.bin": 1024}

# Link settings: round trip (ms), rate (bit/s), loss (fraction, each way).
LINKS = {
    "40ms-1g": (40, 1_000_000_000, 0.0),
    "100ms-200m-loss": (100, 200_000_000, 0.005),
    "100ms-1g": (100, 1_000_000_000, 0.0),
    "20ms-1g": (20, 1_000_000_000, 0.0),
}

# In the order of the results table; run grouped by link (see RUN_ORDER).
SCENARIOS = {
    "rtt40": dict(link="40ms-1g", file="big.bin", port="http",
                  desc="RTT 40 ms, 1 Gbit/s, 256 MiB"),
    "loss": dict(link="100ms-200m-loss", file="mid.bin", port="http",
                 desc="RTT 100 ms, 0.5% loss, 200 Mbit/s, 64 MiB"),
    "rtt100": dict(link="100ms-1g", file="mid.bin", port="http",
                   desc="RTT 100 ms, 1 Gbit/s, 64 MiB"),
    "https": dict(link="100ms-1g", file="mid.bin", port="https",
                  desc="the same over HTTPS (HTTP/1.1 only server)"),
    "h2": dict(link="100ms-1g", file="mid.bin", port="h2",
               desc="the same against the HTTP/2 port (http2 on; HTTP/2 for those that offer it by ALPN)"),
    "capped": dict(link="20ms-1g", file="cap.bin", port="capped",
                   desc="RTT 20 ms, 2 MiB/s per connection, 128 MiB"),
    "h2capped": dict(link="20ms-1g", file="cap.bin", port="h2capped",
                     desc="the same capped in front of the HTTP/2 port"),
    "small": dict(link="40ms-1g", port="http",
                  desc="200 files of 256 KiB, RTT 40 ms, 1 Gbit/s"),
    "ttfb": dict(link="100ms-1g", file="mid.bin", port="http",
                 desc="first byte on disk, RTT 100 ms, 1 Gbit/s (64 MiB)"),
}
RUN_ORDER = ["rtt40", "small", "loss", "rtt100", "https", "h2", "ttfb", "capped", "h2capped"]
TOOLS = ["vtl", "curl", "aria2c", "axel"]
SLOW_FOR_CURL = {"loss", "capped", "h2capped"}  # one connection: minutes per run

PORTS = {"http": 80, "https": 443, "h2": 8443, "capped": 8081, "h2capped": 8444}
SERVER_NAME = "vtl-wan.test"  # in the harness's own /etc/hosts
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def log(msg):
    print(msg, flush=True)


class Stop(Exception):
    pass


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


# ---------------------------------------------------------------- data

def make_data(out):
    """The served files, made once from a fixed pattern and kept in out/wan-data."""
    data = os.path.join(out, "wan-data")
    os.makedirs(os.path.join(data, "small"), exist_ok=True)
    src = os.path.join(data, "pattern.bin")
    if not os.path.exists(src) or os.path.getsize(src) != FILES["big.bin"]:
        log("making the test files (once)")
        n = FILES["big.bin"]
        # AES-CTR over zeros with a fixed key: the same bytes on every machine.
        cmd = ("head -c %d /dev/zero | openssl enc -aes-128-ctr -nosalt -K 0f0e0d0c0b0a09080706050403020100 "
               "-iv 00000000000000000000000000000000 | head -c %d > '%s.tmp'" % (n, n, src))
        subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True)
        os.replace(src + ".tmp", src)
        for f in list(FILES) + ["small"]:
            p = os.path.join(data, f)
            if os.path.isdir(p):
                shutil.rmtree(p)
                os.makedirs(p)
            elif os.path.exists(p):
                os.remove(p)
    with open(src, "rb") as s:
        for name, size in FILES.items():
            p = os.path.join(data, name)
            if name == "big.bin":
                if not os.path.exists(p):
                    os.link(src, p)
                continue
            if not os.path.exists(p) or os.path.getsize(p) != size:
                s.seek(0)
                with open(p, "wb") as d:
                    d.write(s.read(size))
        s.seek(FILES["big.bin"] - SMALL_COUNT * SMALL_SIZE)
        for i in range(SMALL_COUNT):
            chunk = s.read(SMALL_SIZE)  # distinct slices, so mix-ups show in the hashes
            p = os.path.join(data, "small", "s%03d.bin" % i)
            if not os.path.exists(p) or os.path.getsize(p) != SMALL_SIZE:
                with open(p, "wb") as d:
                    d.write(chunk)
    for r, dirs, files in os.walk(data):
        for d in dirs:
            os.chmod(os.path.join(r, d), 0o755)
        for f in files:
            os.chmod(os.path.join(r, f), 0o644)
    os.chmod(data, 0o755)
    return data


def hashes_of(out, data):
    cache_path = os.path.join(out, "wan-hashes.json")
    try:
        with open(cache_path) as f:
            cache = json.load(f)
    except (OSError, ValueError):
        cache = {}
    res, changed = {}, False
    for rel in list(FILES) + ["small/s%03d.bin" % i for i in range(SMALL_COUNT)]:
        st = os.stat(os.path.join(data, rel))
        key = "%s:%d:%d" % (rel, st.st_size, int(st.st_mtime))
        if key not in cache:
            cache[key] = b.sha256_file(os.path.join(data, rel))
            changed = True
        res[rel] = cache[key]
    if changed:
        with open(cache_path, "w") as f:
            json.dump(cache, f)
    return res


def make_tls(workdir, server_ip):
    """A private CA made for this run and a server certificate for the address."""
    d = os.path.join(workdir, "tls")
    os.makedirs(d)
    ca_key, ca, key, csr, crt = (os.path.join(d, n) for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n" % (SERVER_NAME, server_ip))

    def ossl(*a):
        subprocess.run(["openssl"] + list(a), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
         "-out", ca, "-days", "2", "-subj", "/CN=vtl wan bench CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", csr, "-subj", "/CN=%s" % SERVER_NAME)
    ossl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
         "-days", "2", "-extfile", ext)
    for p in (ca, crt, key):
        os.chmod(p, 0o644)
    return ca, crt, key


# ---------------------------------------------------------------- the link

class Wirefilter:
    """wirefilter's management console over its unix socket."""

    PROMPT = b"VDEwf$ "

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(10)
        self.s.connect(path)
        self._read()

    def _read(self):
        buf = b""
        while not buf.endswith(self.PROMPT):
            chunk = self.s.recv(65536)
            if not chunk:
                raise RuntimeError("wirefilter closed its console")
            buf += chunk
        return buf.decode(errors="replace")

    def cmd(self, line):
        self.s.sendall(line.encode() + b"\n")
        text = self._read()
        codes = re.findall(r"^(\d{4}) ", text, re.M)
        if not codes or codes[-1] != "1000":
            raise RuntimeError("wirefilter refused %r: %s" % (line, text.strip()))
        return text


class Link:
    """The link's settings and counters. Delay and rate are wirefilter's (each
    way: half the round trip, the full rate); loss is dropped by nftables at
    each end's ingress, where it is counted."""

    def __init__(self, a):
        self.a = a
        self.wf = Wirefilter(a.wirefilter_mgmt)
        self.loss = 0.0
        self.rate = 0

    def set(self, rtt_ms, rate_bps, queue_bdp):
        """The whole round trip and the rate on the way to the host (RL: from
        the namespace's tap to the hub); the other way passes at once.
        wirefilter keeps one FIFO order over both directions, so a delay on
        the way in would hold every ACK behind the download's queue."""
        rate = int(rate_bps // 8)
        # The queue holds what is in flight on the delay plus queue_bdp round
        # trips at the rate; beyond it packets are dropped, as at a router.
        qbytes = int(rate * rtt_ms / 1000 * (1 + queue_bdp)) if queue_bdp > 0 and rate else 0
        for c in ("delay 0", "bandwidth 0", "chanbufsize 0", "delay RL%g" % rtt_ms,
                  "bandwidth RL%d" % rate, "chanbufsize RL%d" % qbytes):
            self.wf.cmd(c)
        self.rate = rate

    def set_loss(self, frac):
        self._nft_delete()
        self.loss = frac
        if frac <= 0:
            return
        n = int(round(frac * 1_000_000))
        for cmd, dev in ((["nft", "-f", "-"], self.a.host_if),
                         (["ip", "netns", "exec", self.a.netns, "nft", "-f", "-"], self.a.ns_if)):
            rules = """table netdev vtlwan {
  counter seen {}
  counter lost {}
  chain ingress {
    type filter hook ingress device "%s" priority 0; policy accept;
    counter name "seen"
    numgen random mod 1000000 < %d counter name "lost" drop
  }
}
""" % (dev, n)
            subprocess.run(cmd, input=rules.encode(), check=True)

    def _nft_delete(self):
        for pre in ([], ["ip", "netns", "exec", self.a.netns]):
            subprocess.run(pre + ["nft", "delete", "table", "netdev", "vtlwan"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def loss_counters(self):
        """(seen, lost) packets at each end's ingress since the loss was set."""
        out = []
        for pre in ([], ["ip", "netns", "exec", self.a.netns]):
            r = subprocess.run(pre + ["nft", "-j", "list", "counters", "table", "netdev", "vtlwan"],
                               capture_output=True, text=True, check=True)
            c = {x["counter"]["name"]: x["counter"]["packets"]
                 for x in json.loads(r.stdout)["nftables"] if "counter" in x}
            out.append((c.get("seen", 0), c.get("lost", 0)))
        return out

    def close(self):
        self._nft_delete()


def dev_counter(path):
    with open(path) as f:
        return int(f.read())


def ns_dev_stats(pid, dev):
    """rx/tx counters of a device in the namespace of process pid."""
    with open("/proc/%d/net/dev" % pid) as f:
        for line in f:
            if line.strip().startswith(dev + ":"):
                v = [int(x) for x in line.split(":", 1)[1].split()]
                return {"rx_bytes": v[0], "rx_drop": v[3], "tx_bytes": v[8], "tx_drop": v[11]}
    raise RuntimeError("no %s in the namespace" % dev)


def tcp_counters(pid):
    """The server side's TCP counters (OutSegs, RetransSegs) in the namespace."""
    with open("/proc/%d/net/snmp" % pid) as f:
        rows = [l.split() for l in f if l.startswith("Tcp:")]
    d = dict(zip(rows[0][1:], rows[1][1:]))
    return int(d["OutSegs"]), int(d["RetransSegs"])


# ---------------------------------------------------------------- nginx

class Server:
    """nginx inside the namespace: HTTP on 80, HTTPS (HTTP/1.1 only) on 443,
    HTTPS with http2 on 8443, and on 8081 and 8444 stream proxies in front of
    ports 80 and 8443 that cap every TCP connection (not every request; TLS
    and HTTP/2 pass through them to 8443)."""

    def __init__(self, a, data, workdir, tls):
        self.a = a
        self.ip = a.server
        p = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(p, "logs"))
        for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(p, "tmp", d))
        _ca, crt, key = tls
        conf = os.path.join(p, "nginx.conf")
        loc = "location /f/ { alias %s/; }" % data
        ssl = ("ssl_certificate %s; ssl_certificate_key %s; ssl_protocols TLSv1.2 TLSv1.3; "
               "ssl_session_cache shared:TLS:10m; ssl_session_timeout 1h;" % (crt, key))
        with open(conf, "w") as f:
            f.write("""%(stream_mod)suser root;
worker_processes 4;
pid %(p)s/nginx.pid;
error_log %(p)s/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path %(p)s/tmp/body;
    proxy_temp_path %(p)s/tmp/proxy;
    fastcgi_temp_path %(p)s/tmp/fastcgi;
    uwsgi_temp_path %(p)s/tmp/uwsgi;
    scgi_temp_path %(p)s/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 10000;
    %(ssl)s
    server { listen %(ip)s:80; listen 127.0.0.1:80; %(loc)s }
    server { listen %(ip)s:443 ssl; %(loc)s }
    server { listen %(ip)s:8443 ssl http2; %(loc)s }
}
stream {
    server { listen %(ip)s:8081; proxy_pass 127.0.0.1:80; proxy_download_rate %(cap)s; }
    server { listen %(ip)s:8444; proxy_pass %(ip)s:8443; proxy_download_rate %(cap)s; }
}
""" % {"stream_mod": b.nginx_module("ngx_stream_module.so"), "p": p, "ip": self.ip, "loc": loc, "ssl": ssl,
       "cap": CAP_RATE})
        self.proc = subprocess.Popen(["ip", "netns", "exec", a.netns, b.find_nginx(), "-p", p, "-c", conf,
                                      "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode(errors="replace"))
            if os.path.exists(os.path.join(p, "nginx.pid")):
                break
            if time.time() > deadline:
                raise RuntimeError("nginx did not start")
            time.sleep(0.05)
        self.pid = self.proc.pid  # ip netns exec replaced itself with nginx

    def url(self, port, rel):
        scheme = "https" if port in ("https", "h2", "h2capped") else "http"
        return "%s://%s:%d/f/%s" % (scheme, SERVER_NAME, PORTS[port], rel)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- link checks

def curl_times(url, ca=None, n=7):
    """Medians of (connect, request to first byte) over n fresh connections."""
    con, req = [], []
    for _ in range(n):
        cmd = ["curl", "-s", "-o", "/dev/null", "--noproxy", "*", "-w", "%{time_connect} %{time_starttransfer}", url]
        if ca:
            cmd[1:1] = ["--cacert", ca]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("curl %s failed (%d)" % (url, r.returncode))
        c, t = (float(x) for x in r.stdout.split())
        con.append(c)
        req.append(t - c)
    return statistics.median(con), statistics.median(req)


def timed_transfer(url, host_if, ramp, window, conns=16):
    """The wire rate toward the host (bytes/s) while conns curls fetch url,
    measured over window seconds once ramp seconds have let them speed up."""
    path = "/sys/class/net/%s/statistics/rx_bytes" % host_if
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time",
                               str(ramp + window + 2), url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for _ in range(conns)]
    try:
        time.sleep(ramp)
        t0, b0 = time.perf_counter(), dev_counter(path)
        time.sleep(window)
        t1, b1 = time.perf_counter(), dev_counter(path)
        early = [p for p in procs if p.poll() is not None]
        if early:
            raise RuntimeError("the rate check's transfers ended early: the file is too small for this link")
        return (b1 - b0) / (t1 - t0)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()


def check_link(name, link, srv, a, queue_bdp):
    """Sets the link and checks it does what was set; returns a record of what
    was measured. Raises Stop when it does not."""
    rtt_ms, rate_bps, loss = LINKS[name]
    link.set_loss(0)
    link.set(rtt_ms, rate_bps, queue_bdp)
    rec = {"link": name, "rtt_ms": rtt_ms, "rate_bps": rate_bps, "loss": loss, "queue_bdp": queue_bdp, "notes": []}
    con, req = curl_times(srv.url("http", "tiny.bin"))
    rec["rtt_connect_ms"], rec["rtt_request_ms"] = con * 1000, req * 1000
    lo, hi = 0.95 * rtt_ms - 0.5, 1.10 * rtt_ms + 3
    for what, v in (("connect", con * 1000), ("request", req * 1000)):
        if not lo <= v <= hi:
            raise Stop("link %s: the round trip (%s) measured %.1f ms, set %d ms" % (name, what, v, rtt_ms))
    # Sixteen transfers, timed once they have had ten round trips and more
    # to speed up; twice at most, since a start with losses can take longer.
    ramp = 2.0 + rtt_ms / 100
    url = srv.url("http", "big.bin")
    want = rate_bps / 8

    def measured():
        got = 0
        for _ in range(2):
            got = timed_transfer(url, a.host_if, ramp, 2.0)
            if 0.9 * want <= got <= 1.05 * want:
                break
        return got

    got = measured()
    if rate_bps >= 500_000_000:
        # What the user-space path carries here unshaped at this delay, for
        # the record; if the rate set was not reached, run at a little less
        # than the path carries and say so.
        link.set(rtt_ms, 0, 0)
        ceiling = timed_transfer(url, a.host_if, ramp, 2.0)
        rec["ceiling_bps"] = ceiling * 8
        if got < 0.9 * want:
            lower = int(0.9 * max(got, ceiling) * 8 // 50_000_000 * 50_000_000)
            rec["notes"].append("%s: the emulator carried %.0f Mbit/s shaped and %.0f unshaped here; run at "
                                "%d Mbit/s instead of %d" % (name, got * 8 / 1e6, ceiling * 8 / 1e6,
                                                             lower // 1_000_000, rate_bps // 1_000_000))
            rate_bps, want = lower, lower / 8
        link.set(rtt_ms, rate_bps, queue_bdp)
        if rec["notes"]:
            got = measured()
    rec["rate_measured_bps"] = got * 8
    rec["rate_used_bps"] = rate_bps
    if not 0.9 * want <= got <= 1.05 * want:
        raise Stop("link %s: the rate measured %.0f Mbit/s on the wire, set %.0f" % (name, got * 8 / 1e6,
                                                                                     rate_bps / 1e6))
    if loss > 0:
        link.set_loss(loss)
        timed_transfer(url, a.host_if, 0.5, 4.0)
        (hs, hl), (ss, sl) = link.loss_counters()
        frac = (hl + sl) / max(1, hs + ss)
        rec["loss_measured"] = frac
        rec["loss_packets"] = {"to_host": [hs, hl], "to_server": [ss, sl]}
        if hs + ss < 5000 or not 0.6 * loss <= frac <= 1.4 * loss:
            raise Stop("link %s: lost %.3f%% of %d packets, set %.2f%%" % (name, frac * 100, hs + ss, loss * 100))
        link.set_loss(0)
        link.set_loss(loss)  # counters from zero for the runs
    log("link %s: round trip %.1f ms (connect) / %.1f ms (request), %.0f Mbit/s on the wire%s"
        % (name, rec["rtt_connect_ms"], rec["rtt_request_ms"], rec["rate_measured_bps"] / 1e6,
           ", loss %.2f%%" % (rec["loss_measured"] * 100) if loss else ""))
    return rec


# ---------------------------------------------------------------- what the server sees

class Sampler:
    """Samples the server's TCP connections toward the host (ss -ti inside the
    namespace) while a tool runs: per connection the bytes acked over time,
    the busy time and the time limited by the receiver's window or the
    sender's buffer."""

    def __init__(self, a, every=0.1):
        self.conns = {}
        script = ("while :; do ss -tinH state established dst %s; echo @@; sleep %s; done" % (a.host_ip, every))
        self.proc = subprocess.Popen(["ip", "netns", "exec", a.netns, "sh", "-c", script],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        peer = None
        for line in self.proc.stdout:
            now = time.time()
            if line.startswith("@@"):
                peer = None
                continue
            if not line[:1].isspace():
                f = line.split()
                peer = f[-1] if len(f) >= 4 else None
                continue
            if peer is None:
                continue
            c = self.conns.setdefault(peer, {"first": now, "samples": []})
            m = {k: int(v) for k, v in re.findall(r"\b(bytes_acked|busy|rwnd_limited|sndbuf_limited):(\d+)", line)}
            acked = m.get("bytes_acked", 0)
            c["samples"].append((now, acked))
            for k in ("busy", "rwnd_limited", "sndbuf_limited"):
                if k in m:
                    c[k] = max(c.get(k, 0), m[k])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.t.join(2)
        return self.summary()

    def summary(self):
        data = {}
        busy = rwnd = sndbuf = 0
        for peer, c in list(self.conns.items()):
            s = c["samples"]
            moved = [t for (t, x), (_, y) in zip(s, s[1:]) if y > x] + ([s[0][0]] if s and s[0][1] > 0 else [])
            last = None
            for (t0, x), (t1, y) in zip(s, s[1:]):
                if y > x:
                    last = t1
            if not moved:
                continue
            data[peer] = (min(moved), last or min(moved), s[-1][1])
            busy += c.get("busy", 0)
            rwnd += c.get("rwnd_limited", 0)
            sndbuf += c.get("sndbuf_limited", 0)
        out = {"conns": len(data)}
        if busy:
            out["rwnd_pct"] = 100.0 * rwnd / busy
            out["sndbuf_pct"] = 100.0 * sndbuf / busy
        starts = sorted(st for st, _, _ in data.values())
        if len(starts) >= CONNS:
            # From the first connection's first data to the sixteenth's.
            out["spread_s"] = starts[CONNS - 1] - starts[0]
        ends = sorted(e for _, e, _ in data.values())
        if len(ends) >= 2:
            # How long the last connection carried data alone at the end.
            out["tail_s"] = ends[-1] - ends[-2]
        return out


# ---------------------------------------------------------------- tools

def timed(cmd, workdir, env=None):
    """Like bench.timed, with an environment."""
    tf = os.path.join(workdir, "time.txt")
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", tf] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env)
    wall = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], r.returncode, r.stderr.decode(errors="replace")[-300:]))
    with open(tf) as f:
        u, s, m = f.read().split()[-3:]
    return wall, float(u) + float(s), int(m)


def private_names_and_roots(server_ip, ca, workdir, outer_mnt_ns):
    """Gives every tool the server's name and the run's CA the way a system
    would: a copy of /etc/hosts with the name and a copy of the system's roots
    with the CA, each laid over the original in this process's own mount
    namespace (bench/wan.sh starts the harness in one), so nothing outside
    this run sees them. vtl reads no SSL_CERT_FILE and has no setting for
    more roots: the system's roots are its only way in."""
    if os.readlink("/proc/self/ns/mnt") == outer_mnt_ns:
        raise RuntimeError("the harness must run in a mount namespace of its own (start it with bench/wan.sh)")
    hosts = os.path.join(workdir, "hosts")
    with open("/etc/hosts") as f, open(hosts, "w") as out:
        out.write(f.read().rstrip("\n") + "\n%s %s\n" % (server_ip, SERVER_NAME))
    roots = os.path.join(workdir, "roots.pem")
    with open(roots, "w") as out:
        if os.path.exists(SYSTEM_ROOTS):
            with open(SYSTEM_ROOTS) as f:
                out.write(f.read().rstrip("\n") + "\n")
        with open(ca) as f:
            out.write(f.read())
    for src, dst in ((hosts, "/etc/hosts"), (roots, SYSTEM_ROOTS)):
        os.chmod(src, 0o644)
        if not os.path.exists(dst):
            raise RuntimeError("no %s to lay the copy over" % dst)
        subprocess.run(["mount", "--bind", src, dst], check=True)


class Tools:
    def __init__(self, a, ca, workdir):
        self.a, self.ca, self.workdir = a, ca, workdir
        self.env = dict(os.environ, SSL_CERT_FILE=ca)
        self.vtl_bin = a.vtl
        self.base_bin = a.vtl_base  # "vtl base": an earlier build, for before and after

    def curl(self, url, dest, d):
        return timed(["curl", "-s", "--noproxy", "*", "--cacert", self.ca, "-o", dest, url], d)

    def aria2c(self, url, dest, d):
        cmd = b.aria2_common(os.path.dirname(dest)) + ["--ca-certificate=" + self.ca, "-x%d" % CONNS,
                                                        "-s%d" % CONNS, "-k1M", "-o", os.path.basename(dest), url]
        return timed(cmd, d)

    def axel(self, url, dest, d):
        # axel verifies against OpenSSL's default file, which SSL_CERT_FILE names.
        return timed(["axel", "-q", "-n", str(CONNS), "-o", dest, url], d, env=self.env)

    def vtl(self, url, dest, d, timeout):
        return b.vtl_single(self.vtl_bin, url, dest, d, timeout, CONNS)

    def single(self, tool, url, dest, d, timeout):
        if tool == "vtl":
            return self.vtl(url, dest, d, timeout)
        if tool == "vtl base":
            return b.vtl_single(self.base_bin, url, dest, d, timeout, CONNS)
        return getattr(self, tool)(url, dest, d)


def vtl_many(binary, urls, dest_dir, workdir, timeout, max_active):
    v = b.Vtl(binary, workdir, dest_dir)
    try:
        v.set_main_queue(max_active)
        cpu0 = v.cpu_seconds()
        t0 = time.time()
        v.call("POST", "/api/batch/add", {"urls": urls, "dir": dest_dir, "queue": "main"})
        ids = [x["id"] for x in v.call("GET", "/api/state?since=0").get("items") or []]
        if len(ids) != len(urls):
            raise RuntimeError("vtl added %d of %d addresses" % (len(ids), len(urls)))
        v.call("POST", "/api/queues/main/start")
        views = v.wait_all(ids, timeout)
        return b.finished_at(views, ids) - t0, v.cpu_seconds() - cpu0, v.peak_rss_kib()
    finally:
        v.stop()


class FirstByte:
    """Watches a folder for the first file with data in it (allocated blocks:
    the folder is on tmpfs, where a file's length alone allocates nothing)."""

    def __init__(self, folder):
        self.folder = folder
        self.at = None
        self.done = threading.Event()
        self.t = threading.Thread(target=self._watch, daemon=True)
        self.t.start()

    def _watch(self):
        while not self.done.is_set():
            try:
                for e in os.scandir(self.folder):
                    if e.is_file() and e.stat().st_blocks > 0:
                        self.at = time.time()
                        return
            except OSError:
                pass
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.t.join()
        return self.at


# ---------------------------------------------------------------- runs

def fresh(root, name):
    d = os.path.join(root, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def cpu_busy():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


class Runner:
    def __init__(self, a, srv, link, tools, hashes, workdir, dest_root):
        self.a, self.srv, self.link, self.tools, self.hashes = a, srv, link, tools, hashes
        self.workdir, self.dest_root = workdir, dest_root

    def counters(self):
        ns = ns_dev_stats(self.srv.pid, self.a.ns_if)
        host_drop = dev_counter("/sys/class/net/%s/statistics/tx_dropped" % self.a.host_if)
        out_segs, retrans = tcp_counters(self.srv.pid)
        return {"emu_drop": ns["tx_drop"] + host_drop, "out_segs": out_segs, "retrans": retrans}

    def wait_quiet(self, timeout=20.0):
        """Waits until the server holds no connection toward the host that may
        still send (those of the link check or of the run before drain for a
        moment after their client is gone); returns how many were left."""
        cmd = ["ip", "netns", "exec", self.a.netns, "ss", "-tnH", "state", "established", "state", "close-wait",
               "state", "fin-wait-1", "state", "last-ack", "state", "closing", "dst", self.a.host_ip]
        deadline = time.time() + timeout
        while True:
            n = len(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines())
            if n == 0 or time.time() > deadline:
                return n
            time.sleep(0.1)

    def measure(self, fn, sample=True):
        """Runs fn() -> (wall, cpu, rss[, extra]) with the server's view around it."""
        left = self.wait_quiet()
        if left:
            log("   (%d connections of earlier transfers still open on the server)" % left)
        c0 = self.counters()
        s = Sampler(self.a) if sample else None
        try:
            r = fn()
        finally:
            view = s.stop() if s else {}
        c1 = self.counters()
        wall, cpu, rss = r[:3]
        rec = {"wall": wall, "cpu": cpu, "rss_kib": rss}
        if len(r) > 3:
            rec.update(r[3])
        segs = c1["out_segs"] - c0["out_segs"]
        rec["retrans_pct"] = 100.0 * (c1["retrans"] - c0["retrans"]) / segs if segs else 0.0
        rec["emu_drop"] = c1["emu_drop"] - c0["emu_drop"]
        if left:
            rec["open_before"] = left
        rec.update(view)
        return rec

    def single(self, sc, tool):
        rel = sc["file"]
        url = self.srv.url(sc["port"], rel)
        timeout = 600

        def fn():
            d = fresh(self.workdir, "run")
            out = fresh(self.dest_root, "out")
            dest = os.path.join(out, rel)
            try:
                r = self.tools.single(tool, url, dest, d, timeout)
                b.check(dest, self.hashes[rel])
                return r
            finally:
                shutil.rmtree(out, ignore_errors=True)
                shutil.rmtree(d, ignore_errors=True)
        return self.measure(fn)

    def first_byte(self, sc, tool):
        rel = sc["file"]
        url = self.srv.url(sc["port"], rel)

        def fn():
            d = fresh(self.workdir, "run")
            out = fresh(self.dest_root, "out")
            dest = os.path.join(out, rel)
            try:
                w = FirstByte(out)
                t0 = time.time()
                try:
                    r = self.tools.single(tool, url, dest, d, 600)
                finally:
                    at = w.stop()
                b.check(dest, self.hashes[rel])
                if at is None:
                    raise RuntimeError("no data seen on disk before the end")
                return r + ({"ttfb": at - t0},)
            finally:
                shutil.rmtree(out, ignore_errors=True)
                shutil.rmtree(d, ignore_errors=True)
        return self.measure(fn)

    def many(self, tool):
        rels = ["small/s%03d.bin" % i for i in range(SMALL_COUNT)]
        urls = [self.srv.url("http", r) for r in rels]

        def fn():
            d = fresh(self.workdir, "run")
            out = fresh(self.dest_root, "files")
            try:
                if tool.startswith("vtl"):
                    binary = self.tools.base_bin if tool.startswith("vtl base") else self.tools.vtl_bin
                    r = vtl_many(binary, urls, out, d, 600, 16 if tool.endswith(" 16") else 3)
                elif tool == "aria2c":
                    r = b.aria2_list(urls, out, d)  # -j16, one connection per file
                else:
                    r = timed(["curl", "-s", "--noproxy", "*", "-Z", "--parallel-max", "16", "--output-dir", out,
                               "--remote-name-all"] + urls, d)
                for rel in rels:
                    b.check(os.path.join(out, os.path.basename(rel)), self.hashes[rel])
                return r
            finally:
                shutil.rmtree(out, ignore_errors=True)
                shutil.rmtree(d, ignore_errors=True)
        return self.measure(fn, sample=False)


def proc_cpu(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            v = f.read().rsplit(")", 1)[1].split()
        return (int(v[11]) + int(v[12])) / b.CLK_TCK
    except OSError:
        return 0.0


def run_scenario(key, runner, plan, runs):
    """plan: [(label, runs, fn)], interleaved label by label so that every
    ratio compares runs made under the same load."""
    sc = SCENARIOS[key]
    log("== %s" % sc["desc"])
    b0, l0, t0 = cpu_busy(), os.getloadavg()[0], time.time()
    emu = [int(p) for p in runner.a.emulator_pids.split(",") if p]
    e0 = [proc_cpu(p) for p in emu]
    res = {label: [] for label, _, _ in plan}
    errors = {}
    for r in range(max([n for _, n, _ in plan] or [0])):
        for label, n, fn in plan:
            if r >= n or label in errors:
                continue
            try:
                rec = fn()
            except (RuntimeError, OSError, b.APIError, subprocess.SubprocessError) as e:
                errors[label] = str(e)
                log("   %-9s run %d: FAILED %s" % (label, r + 1, e))
                continue
            res[label].append(rec)
            extra = "".join("  %s %s" % (k, fmt(rec[k])) for k in ("ttfb", "conns", "rwnd_pct", "spread_s", "tail_s",
                                                                     "retrans_pct", "emu_drop") if k in rec)
            log("   %-9s run %d: %7.2f s  cpu %6.2f s%s" % (label, r + 1, rec["wall"], rec["cpu"], extra))
    b1, el = cpu_busy(), time.time() - t0
    busy = (b1[0] - b0[0]) / max(1, b1[1] - b0[1])
    # The hub's and wirefilter's CPU over the scenario (idle gaps included):
    # one of them near 100% would mean the emulator set the pace.
    emu_pct = [100 * (proc_cpu(p) - c) / el for p, c in zip(emu, e0)]
    out = {"key": key, "desc": sc["desc"], "link": sc["link"], "runs": res, "errors": errors,
           "machine_busy_pct": 100 * busy, "load_start": l0, "load_end": os.getloadavg()[0],
           "emulator_cpu_pct": emu_pct}
    if runner.link.loss > 0:
        (hs, hl), (ss, sl) = runner.link.loss_counters()
        out["loss_runs"] = {"to_host": [hs, hl], "to_server": [ss, sl]}
        log("   loss during the runs: %.3f%% of %d packets to the host, %.3f%% of %d to the server"
            % (100.0 * hl / max(1, hs), hs, 100.0 * sl / max(1, ss), ss))
    return out


def fmt(v):
    return "%.2f" % v if isinstance(v, float) else str(v)


def med(runs, k):
    vals = [r[k] for r in runs if k in r]
    return statistics.median(vals) if vals else None


# ---------------------------------------------------------------- report

def best_peer(rows, metric="wall"):
    peers = {t: r for t, r in rows.items() if not t.startswith("vtl") and r.get(metric) is not None}
    if not peers:
        return None, None
    t = min(peers, key=lambda x: peers[x][metric])
    return t, peers[t]


def summarize(sc):
    rows = {}
    for tool, runs in sc["runs"].items():
        if not runs:
            continue
        r = {"n": len(runs), "wall": med(runs, "wall"), "wall_min": min(x["wall"] for x in runs),
             "wall_max": max(x["wall"] for x in runs), "cpu": med(runs, "cpu"),
             "rss_mib": max(x["rss_kib"] for x in runs) / 1024}
        for k in ("ttfb", "conns", "rwnd_pct", "sndbuf_pct", "spread_s", "tail_s", "retrans_pct", "emu_drop"):
            v = med(runs, k)
            if v is not None:
                r[k] = v
        rows[tool] = r
    return rows


def write_report(out, scenarios, checks, notes, mach):
    def f2(v):
        return "%.2f" % v if v is not None else ""

    lines = ["# Emulated-link benchmark", "",
             "bench/wan.sh: nginx in a network namespace behind a link shaped in user space (vde_switch hub + "
             "wirefilter between two tap devices; loss by nftables at each end); tools on the host. "
             "Every file checked by SHA-256; medians of the runs; CPU is user+sys of the downloading process.", "",
             "Machine: %s, %s cores, %s GiB, kernel %s; TCP congestion control %s on the server, %s on the host; "
             "load average %s at the start, %s at the end." % (
                 mach.get("cpu", "?"), mach.get("cores", "?"), mach.get("mem_gib", "?"), mach.get("kernel", "?"),
                 mach.get("server_cc", "?"), mach.get("cc", "?"), mach.get("load_start", "?"),
                 mach.get("load_end", "?")), ""]
    lines += ["- " + n for n in notes] + [""]
    lines += ["## Summary", "",
              "| scenario | vtl s | vtl CPU s | best peer | peer s | peer CPU s | vtl / best (time) | "
              "vtl / aria2c (CPU) |", "|---|---|---|---|---|---|---|---|"]
    by = {sc["key"]: sc for sc in scenarios}
    for key in SCENARIOS:
        sc = by.get(key)
        if not sc:
            continue
        rows = summarize(sc)
        metric = "ttfb" if key == "ttfb" else "wall"
        pt, pr = best_peer(rows, metric)
        vtls = [t for t in rows if t.startswith("vtl")] or ["vtl"]
        for vt in vtls:
            v = rows.get(vt)
            label = SCENARIOS[key]["desc"] + ("" if vt == "vtl" and len(vtls) == 1 else
                                              " (%s)" % ({"vtl": "vtl", "vtl 16": "vtl 16 at a time",
                                                          "vtl base": "vtl base",
                                                          "vtl base 16": "vtl base 16 at a time"}.get(vt, vt)
                                                         if key != "small" else
                                                         {"vtl": "vtl 3 at a time, the default",
                                                          "vtl 16": "vtl 16 at a time",
                                                          "vtl base": "vtl base 3 at a time",
                                                          "vtl base 16": "vtl base 16 at a time"}.get(vt, vt)))
            if not v:
                err = sc["errors"].get(vt, "no run")
                lines.append("| %s | failed: %s | | %s | %s | %s | | |" % (label, err.replace("|", "/")[:120], pt or "",
                             f2(pr[metric]) if pr else "", f2(pr["cpu"]) if pr else ""))
                continue
            a = rows.get("aria2c")
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, f2(v[metric]), f2(v["cpu"]), pt or "", f2(pr[metric]) if pr else "",
                f2(pr["cpu"]) if pr else "", f2(v[metric] / pr[metric]) if pr else "",
                f2(v["cpu"] / a["cpu"]) if a and a["cpu"] else ""))
    lines += ["", "In the first-byte row the times are to the first byte on disk, not to the end.", ""]
    lines += ["## Link checks", "",
              "| link | set | round trip measured (connect / request) | rate on the wire | loss measured |",
              "|---|---|---|---|---|"]
    for c in checks:
        lines.append("| %s | %d ms, %d Mbit/s%s, queue %g x BDP | %.1f / %.1f ms | %.0f Mbit/s%s | %s |" % (
            c["link"], c["rtt_ms"], c["rate_used_bps"] // 1_000_000,
            ", %.1f%% loss each way" % (c["loss"] * 100) if c["loss"] else "", c["queue_bdp"],
            c["rtt_connect_ms"], c["rtt_request_ms"], c["rate_measured_bps"] / 1e6,
            " (unshaped ceiling %.0f)" % (c["ceiling_bps"] / 1e6) if "ceiling_bps" in c else "",
            "%.3f%%" % (c["loss_measured"] * 100) if "loss_measured" in c else "-"))
    lines.append("")
    for sc in scenarios:
        rows = summarize(sc)
        lines += ["## %s" % sc["desc"], "",
                  "Machine busy %.0f%% of all cores during the scenario (this benchmark included); load %.1f -> %.1f; "
                  "emulator CPU (hub, wirefilter) %s of one core, averaged over the scenario."
                  % (sc["machine_busy_pct"], sc["load_start"], sc["load_end"],
                     " / ".join("%.0f%%" % x for x in sc.get("emulator_cpu_pct", []))), ""]
        if "loss_runs" in sc:
            (hs, hl), (ss, sl) = sc["loss_runs"]["to_host"], sc["loss_runs"]["to_server"]
            lines += ["Dropped during the runs: %.3f%% of %d packets toward the host, %.3f%% of %d toward the server."
                      % (100.0 * hl / max(1, hs), hs, 100.0 * sl / max(1, ss), ss), ""]
        lines += [
                  "| tool | runs | wall s (min-max) | MiB/s | CPU s | max RSS MiB | first byte s | conns | "
                  "rwnd-limited % | sndbuf-limited % | 16th conn. s | tail alone s | retrans % | emulator drops |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        size = (SMALL_COUNT * SMALL_SIZE if sc["key"] == "small" else FILES[SCENARIOS[sc["key"]]["file"]])
        for tool, r in rows.items():
            lines.append("| %s | %d | %.2f (%.2f-%.2f) | %.1f | %.2f | %.1f | %s | %s | %s | %s | %s | %s | %.2f | %d |" % (
                tool, r["n"], r["wall"], r["wall_min"], r["wall_max"], size / MiB / r["wall"], r["cpu"], r["rss_mib"],
                f2(r.get("ttfb")), "%g" % r["conns"] if "conns" in r else "", f2(r.get("rwnd_pct")),
                f2(r.get("sndbuf_pct")), f2(r.get("spread_s")), f2(r.get("tail_s")), r["retrans_pct"], r["emu_drop"]))
        for tool, err in sc["errors"].items():
            lines.append("| %s | failed | %s | | | | | | | | | | | |" % (tool, err.replace("|", "/")[:160]))
        lines.append("")
    path = os.path.join(out, "wan-results.md")
    with open(path, "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "wan-results.json"), "w") as f:
        json.dump({"machine": mach, "notes": notes, "checks": checks,
                   "scenarios": [dict(sc, summary=summarize(sc)) for sc in scenarios]}, f, indent=1)
    return path


def machine(a):
    m = b.machine()
    m["kernel"] = os.uname().release
    try:
        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            m["cc"] = f.read().strip()
        for k in ("tcp_rmem", "tcp_wmem"):
            with open("/proc/sys/net/ipv4/" + k) as f:
                m[k] = f.read().split()
    except OSError:
        pass
    return m


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description="Emulated-link benchmark; run it through bench/wan.sh.",
                                 epilog="bench/wan.sh itself also takes --no-build, --vtl BIN (another build, not "
                                        "rebuilt), --vtl-base BIN (an earlier build run beside it as \"vtl base\", "
                                        "for before and after under the same load) and --cc NAME (the server's "
                                        "congestion control, default cubic).")
    ap.add_argument("--runs", type=int, default=3, help="runs per tool and scenario (default 3)")
    ap.add_argument("--only", default=",".join(RUN_ORDER), help="scenarios, from: " + ", ".join(RUN_ORDER))
    ap.add_argument("--tools", default=",".join(TOOLS), help="tools, from: " + ", ".join(TOOLS))
    ap.add_argument("--slow-curl-runs", type=int, default=1,
                    help="curl's runs where one connection takes minutes (%s; default 1)" % ", ".join(sorted(SLOW_FOR_CURL)))
    ap.add_argument("--queue-bdp", type=float, default=1.0,
                    help="the link's queue beyond what is in flight, in round trips at its rate (default 1; 0: unbounded)")
    ap.add_argument("--dest", default="/dev/shm", help="where the files are written (default /dev/shm, a tmpfs)")
    # Set by bench/wan.sh:
    ap.add_argument("--vtl", required=True, help="set by bench/wan.sh")
    ap.add_argument("--vtl-base", default="", help="set by bench/wan.sh")
    ap.add_argument("--out", required=True, help="set by bench/wan.sh")
    ap.add_argument("--netns", required=True, help="set by bench/wan.sh")
    ap.add_argument("--host-if", required=True, help="set by bench/wan.sh")
    ap.add_argument("--ns-if", required=True, help="set by bench/wan.sh")
    ap.add_argument("--server", required=True, help="set by bench/wan.sh")
    ap.add_argument("--wirefilter-mgmt", required=True, help="set by bench/wan.sh")
    ap.add_argument("--emulator-pids", default="", help="set by bench/wan.sh")
    ap.add_argument("--cc", default="?", help="set by bench/wan.sh")
    ap.add_argument("--outer-mnt-ns", default="", help="set by bench/wan.sh")
    a = ap.parse_args()
    a.host_ip = re.sub(r"\.\d+$", ".1", a.server)
    only = [s.strip() for s in a.only.split(",") if s.strip()]
    for s in only:
        if s not in SCENARIOS:
            sys.exit("unknown scenario %r (known: %s)" % (s, ", ".join(RUN_ORDER)))
    tools = [t.strip() for t in a.tools.split(",") if t.strip()]
    for t in tools:
        if t not in TOOLS:
            sys.exit("unknown tool %r (known: %s)" % (t, ", ".join(TOOLS)))
    vtl_tools = ["vtl"]
    if a.vtl_base:
        vtl_tools.append("vtl base")
        if "vtl" in tools:
            tools.append("vtl base")
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, on_signal)

    os.makedirs(a.out, exist_ok=True)
    data = make_data(a.out)
    hashes = hashes_of(a.out, data)
    workdir = tempfile.mkdtemp(prefix="vtl-wan-", dir=a.out)
    os.chmod(workdir, 0o755)
    dest_root = tempfile.mkdtemp(prefix="vtl-wan-", dir=a.dest)
    mach = machine(a)
    mach["server_cc"] = a.cc
    mach["load_start"] = "%.1f" % os.getloadavg()[0]
    notes = []
    checks, scenarios = [], []
    srv = link = None
    try:
        tls = make_tls(workdir, a.server)
        private_names_and_roots(a.server, tls[0], workdir, a.outer_mnt_ns)
        srv = Server(a, data, workdir, tls)
        link = Link(a)
        tl = Tools(a, tls[0], workdir)
        runner = Runner(a, srv, link, tl, hashes, workdir, dest_root)
        for port in ("https", "h2"):
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", tls[0], "-w", "%{http_version}",
                                srv.url(port, "tiny.bin")], capture_output=True, text=True, timeout=30)
            notes.append("%s port %d: curl spoke HTTP/%s there (aria2c and axel offer only HTTP/1.1; vtl offers "
                         "HTTP/2 by ALPN, one stream per connection, from the build of this run on)."
                         % (port, PORTS[port], r.stdout.strip() or "?"))
        R = a.runs
        current = None
        for key in [k for k in RUN_ORDER if k in only]:
            sc = SCENARIOS[key]
            if sc["link"] != current:
                checks.append(check_link(sc["link"], link, srv, a, a.queue_bdp))
                notes += checks[-1]["notes"]
                current = sc["link"]
            if key == "small":
                plan = [(t, R, (lambda t=t: runner.many(t))) for t in vtl_tools + ["vtl 16", "vtl base 16", "aria2c", "curl"]
                        if t in tools or (t.endswith(" 16") and t[:-3] in tools)]
            elif key == "ttfb":
                plan = [(t, R, (lambda t=t, sc=sc: runner.first_byte(sc, t))) for t in vtl_tools + ["curl"] if t in tools]
            else:
                plan = [(t, a.slow_curl_runs if (t == "curl" and key in SLOW_FOR_CURL) else R,
                         (lambda t=t, sc=sc: runner.single(sc, t))) for t in vtl_tools + TOOLS[1:] if t in tools]
            scenarios.append(run_scenario(key, runner, plan, R))
    except Stop as e:
        log("STOPPED: %s" % e)
        notes.append("stopped: %s" % e)
        mach["load_end"] = "%.1f" % os.getloadavg()[0]
        write_report(a.out, scenarios, checks, notes, mach)
        sys.exit(2)
    finally:
        if link:
            link.close()
        if srv:
            srv.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        shutil.rmtree(dest_root, ignore_errors=True)
    mach["load_end"] = "%.1f" % os.getloadavg()[0]
    notes += [
        "%d runs per tool, interleaved; curl %d where one connection takes minutes (%s)."
        % (a.runs, a.slow_curl_runs, ", ".join(sorted(SLOW_FOR_CURL))),
        "vtl: the release build, fresh per run, driven through its API with maxConns %d; time from the add "
        "request to the finishing time it records, CPU from the add to the poll that sees it done "
        "(polled every 0.6 s)." % CONNS,
        "aria2c -x%d -s%d -k1M (one file), aria2c -j16 (the list, one connection per file); axel -n %d; "
        "curl one connection (the list: curl -Z --parallel-max 16)." % (CONNS, CONNS, CONNS),
        "The link's queue: what is in flight on the delay plus %g round trip(s) at the rate; more is dropped."
        % a.queue_bdp,
        "conns, rwnd-/sndbuf-limited, 16th conn. and tail are the server's view (ss -ti inside the namespace "
        "every 0.1 s): connections that carried data, the share of their busy time limited by the receiver's window "
        "or the server's send buffer, the time from the first connection's first data to the sixteenth's, and how "
        "long the last one carried data alone at the end.",
        "retrans %: the server's retransmitted segments; emulator drops: packets the tap devices dropped before "
        "the emulator read them (0 means the emulator kept up).",
    ]
    path = write_report(a.out, scenarios, checks, notes, mach)
    log("\nwritten " + path)
    with open(path) as f:
        print(f.read())


if __name__ == "__main__":
    main()
