#!/usr/bin/env python3
"""Download benchmark: vtl (driven through its local API) against curl and
aria2c, all fetching from a private nginx on 127.0.0.1.

Started by bench/run.sh, which installs the tools and builds vtl first.
Standard library only.
"""

import argparse
import hashlib
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
GiB = 1 << 30

BIG_SIZE = GiB               # unthrottled and latency
MID_SIZE = 512 * MiB         # the capped and limited servers (curl would need 128 s here at 4 MiB/s)
SMALL_COUNT = 200            # the queue
SMALL_SIZE = 2 * MiB
RATE = "2m"                  # nginx limit_rate per request (scenario "limited")
CAP_RATE = "4m"              # proxy_download_rate per TCP connection (scenarios "capped", "capped32")
LATENCY = 0.2                # seconds before every answer (scenario "latency")
CONNS = 16
WIDE_CONNS = 32              # vtl's most; aria2c stops at 16

CLK_TCK = os.sysconf("SC_CLK_TCK")
TOOLS = {"vtl", "curl", "aria2c"}
POLL_EVERY = 0.6  # s, as the interface polls while its window is shown
SCENARIOS = ["unthrottled", "latency", "capped", "capped32", "limited", "queue", "sequential"]
DEFAULT_SCENARIOS = ["unthrottled", "latency", "capped", "capped32", "queue"]


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------- test data

def make_data(out):
    """The files served, made once with a fixed pattern and kept under out/data."""
    data = os.path.join(out, "data")
    os.makedirs(data, exist_ok=True)
    os.chmod(data, 0o755)
    big = os.path.join(data, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != BIG_SIZE:
        log("making the 1 GiB test file (once)")
        tmp = big + ".tmp"
        # AES-CTR over zeros with a fixed key: the same bytes on every machine.
        cmd = ("head -c %d /dev/zero | openssl enc -aes-128-ctr -nosalt "
               "-K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 | head -c %d > '%s'"
               % (BIG_SIZE, BIG_SIZE, tmp))
        subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=False)
        if os.path.getsize(tmp) != BIG_SIZE:
            sys.exit("could not make the test file")
        os.replace(tmp, big)
        for f in os.listdir(data):
            if f != "big.bin" and not f.endswith(".tmp"):
                os.remove(os.path.join(data, f))
    mid = os.path.join(data, "mid.bin")
    small_dir = os.path.join(data, "small")
    with open(big, "rb") as src:
        if not os.path.exists(mid) or os.path.getsize(mid) != MID_SIZE:
            with open(mid, "wb") as dst:
                dst.write(src.read(MID_SIZE))
        os.makedirs(small_dir, exist_ok=True)
        os.chmod(small_dir, 0o755)
        src.seek(0)
        for i in range(SMALL_COUNT):
            chunk = src.read(SMALL_SIZE)  # distinct slices, so mix-ups show in the hashes
            p = os.path.join(small_dir, "f%03d.bin" % i)
            if not os.path.exists(p) or os.path.getsize(p) != SMALL_SIZE:
                with open(p, "wb") as dst:
                    dst.write(chunk)
    for root, _dirs, files in os.walk(data):
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)
    return data


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(8 * MiB)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def expected_hashes(out, data):
    """SHA-256 of every served file, cached next to the data by size and mtime."""
    cache_path = os.path.join(out, "hashes.json")
    try:
        with open(cache_path) as f:
            cache = json.load(f)
    except (OSError, ValueError):
        cache = {}
    result, changed = {}, False
    for rel in ["big.bin", "mid.bin"] + ["small/f%03d.bin" % i for i in range(SMALL_COUNT)]:
        p = os.path.join(data, rel)
        st = os.stat(p)
        key = "%s:%d:%d" % (rel, st.st_size, int(st.st_mtime))
        if key not in cache:
            cache[key] = sha256_file(p)
            changed = True
        result[rel] = cache[key]
    if changed:
        with open(cache_path, "w") as f:
            json.dump(cache, f)
    return result


# ---------------------------------------------------------------- nginx

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_nginx():
    for p in [shutil.which("nginx"), "/usr/sbin/nginx"]:
        if p and os.access(p, os.X_OK):
            return p
    sys.exit("nginx not found")


def nginx_module(name):
    """The load_module line for a dynamic module Debian ships, or ""."""
    for d in ("/usr/lib/nginx/modules", "/usr/share/nginx/modules"):
        p = os.path.join(d, name)
        if os.path.exists(p):
            return "load_module %s;\n" % p
    return ""


class Nginx:
    """The file server, with a location that waits before every answer and a
    TCP proxy in front of it that caps each connection (not each request).
    extra: more server directives (formatted with the data folder)."""

    def __init__(self, data, workdir, probe="/fast/mid.bin", extra=""):
        self.port = free_port()
        self.cap_port = free_port()
        self.prefix = os.path.join(workdir, "nginx")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.prefix, "tmp", d), exist_ok=True)
        conf = os.path.join(self.prefix, "nginx.conf")
        p = self.prefix
        user = "user root;\n" if os.geteuid() == 0 else ""
        echo = nginx_module("ngx_http_echo_module.so")
        stream = nginx_module("ngx_stream_module.so")
        # Without the modules (libnginx-mod-http-echo, libnginx-mod-stream) the
        # latency and capped scenarios cannot run; bench/run.sh installs them.
        self.has_modules = bool(echo and stream)
        with open(conf, "w") as f:
            f.write("""%(echo)s%(stream)s%(user)sworker_processes 4;
pid %(p)s/nginx.pid;
error_log %(p)s/logs/error.log warn;
events { worker_connections 1024; }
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
    server {
        listen 127.0.0.1:%(port)d;
        server_name localhost;
        location /fast/ { alias %(data)s/; }
        location /slow/ { alias %(data)s/; limit_rate %(rate)s; }
        %(late)s
        %(extra)s
    }
}
%(stream_block)s
""" % {"echo": echo, "stream": stream, "user": user, "p": p, "port": self.port, "cap": self.cap_port,
       "data": data, "rate": RATE, "caprate": CAP_RATE, "latency": LATENCY,
       "extra": extra % {"data": data} if extra else "",
       # Every answer, ranges included, starts after the delay.
       "late": "location ~ ^/late/(.*)$ { echo_sleep %s; echo_exec /fast/$1; }" % LATENCY if self.has_modules else "",
       # Each TCP connection gets its own rate, whatever it asks for on it.
       "stream_block": "stream { server { listen 127.0.0.1:%d; proxy_pass 127.0.0.1:%d; proxy_download_rate %s; } }"
                       % (self.cap_port, self.port, CAP_RATE) if self.has_modules else ""})
        self.proc = subprocess.Popen([find_nginx(), "-p", p, "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                sys.exit("nginx did not start: " + self.proc.stderr.read().decode(errors="replace"))
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("HEAD", probe)
                if c.getresponse().status == 200:
                    c.close()
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        sys.exit("nginx did not answer")

    def capped_url(self, rel):
        return "http://127.0.0.1:%d/fast/%s" % (self.cap_port, rel)

    def url(self, loc, rel):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, loc, rel)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: lets the workers finish
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- measuring external tools

def timed(cmd, workdir):
    """Runs cmd under /usr/bin/time; returns wall, cpu seconds and max RSS (KiB)."""
    tf = os.path.join(workdir, "time.txt")
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", tf] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], r.returncode, r.stderr.decode(errors="replace")[-400:]))
    with open(tf) as f:
        u, s, m = f.read().split()[-3:]
    return wall, float(u) + float(s), int(m)


def curl_one(url, dest, workdir):
    return timed(["curl", "-s", "--noproxy", "*", "-o", dest, url], workdir)


def aria2_common(dest_dir):
    return ["aria2c", "-q", "--no-conf", "--allow-overwrite=true", "--auto-file-renaming=false",
            "--summary-interval=0", "--console-log-level=error", "-d", dest_dir]


def aria2_one(url, dest, workdir, conns=CONNS):
    conns = min(conns, 16)  # aria2c's most
    cmd = aria2_common(os.path.dirname(dest)) + ["-x%d" % conns, "-s%d" % conns, "-k1M",
                                                 "-o", os.path.basename(dest), url]
    return timed(cmd, workdir)


def aria2_list(urls, dest_dir, workdir):
    lst = os.path.join(workdir, "list.txt")
    with open(lst, "w") as f:
        f.write("\n".join(urls) + "\n")
    return timed(aria2_common(dest_dir) + ["-j%d" % CONNS, "-i", lst], workdir)


# ---------------------------------------------------------------- vtl through its API

class APIError(RuntimeError):
    pass


class Vtl:
    """One vtl process with a data folder of its own, started fresh per run so
    that its peak memory belongs to that run alone."""

    def __init__(self, binary, workdir, dl_dir):
        self.dir = os.path.join(workdir, "vtl-data")
        os.makedirs(self.dir, exist_ok=True)
        self.kept = None  # the kept-alive connection of call(keep=True)
        self.port = free_port()
        # The harness owns the folder, so it seeds the settings it needs; the
        # token is read back from the file after start in case it was replaced.
        seed = {
            "uiToken": secrets.token_hex(32),
            "settings": {
                "defaultDir": dl_dir,
                "proxy": {"mode": "none"},
                "autoRetry": False,
                "completeDialog": False,
                "notify": False,
                "clipboard": False,
                "resumeOnStart": False,
                "queues": [{"id": "main", "name": "Main", "maxActive": CONNS}],
            },
        }
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(seed, f)
        os.chmod(os.path.join(self.dir, "config.json"), 0o600)
        self.log = open(os.path.join(workdir, "vtl.out"), "wb")
        self.proc = subprocess.Popen([binary, "--data-dir", self.dir, "--no-ui", "--port", str(self.port)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 15
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("vtl exited at start (%d); see %s" % (self.proc.returncode, self.log.name))
            try:
                self.call("GET", "/api/ping", auth=False)
                break
            except (OSError, http.client.HTTPException, APIError):
                if time.time() > deadline:
                    self.stop()
                    raise RuntimeError("vtl did not answer on port %d" % self.port)
                time.sleep(0.05)
        with open(os.path.join(self.dir, "config.json")) as f:
            self.token = json.load(f).get("uiToken") or seed["uiToken"]

    def call(self, method, path, body=None, auth=True, keep=False):
        # A fresh connection per request, so each add and poll is timed as a
        # client that connects for it; keep=True reuses one kept-alive
        # connection instead, as the interface does while it polls (the
        # completion polls, which would otherwise cost the server a
        # connection and its thread 50 times a second).
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if not keep:
            headers["Connection"] = "close"
        if auth:
            headers["X-VTL-Token"] = self.token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if keep:
            for attempt in (0, 1):
                if self.kept is None:
                    self.kept = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                try:
                    self.kept.request(method, path, body=data, headers=headers)
                    r = self.kept.getresponse()
                    text = r.read()
                    break
                except (OSError, http.client.HTTPException):
                    # The server closed the kept connection: once more on a new one.
                    self.kept.close()
                    self.kept = None
                    if attempt == 1:
                        raise
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                conn.request(method, path, body=data, headers=headers)
                r = conn.getresponse()
                text = r.read()
            finally:
                conn.close()
        try:
            val = json.loads(text) if text else None
        except ValueError:
            val = None
        if r.status != 200:
            msg = val.get("error") if isinstance(val, dict) else text[:200].decode(errors="replace")
            raise APIError("%s %s: %d %s" % (method, path, r.status, msg))
        return val

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def add(self, url, dest_dir, **extra):
        body = {"url": url, "dir": dest_dir}
        body.update(extra)
        return self.call("POST", "/api/downloads", body)["download"]["id"]

    def set_main_queue(self, max_active):
        got = self.call("GET", "/api/settings")
        s = got["settings"]
        for q in s.get("queues") or []:
            if q.get("id") == "main":
                q["maxActive"] = max_active
        self.call("PUT", "/api/settings", s)

    def wait_all(self, ids, timeout):
        """Polls the state (as deltas after the first) until every id is
        completed, at the interface's pace: the time is taken from the
        downloads' own finishing times (finished_at), so a slower poll costs
        no precision, while polling 50 times a second would count as vtl's
        CPU."""
        want = set(ids)
        views = {}
        since = 0
        deadline = time.time() + timeout
        while True:
            st = self.call("GET", "/api/state?since=%d&cid=bench" % since, keep=True)
            if st.get("full"):
                views = {}
            for v in st.get("items") or []:
                views[v.get("id")] = v
            since = st.get("rev", since)
            done = 0
            for i in want:
                v = views.get(i)
                if not v:
                    continue
                if v.get("status") == "completed":
                    done += 1
                elif v.get("status") == "error":
                    raise RuntimeError("vtl download failed: %s %s" % (v.get("errCode", ""), v.get("err", "")))
            if done == len(want):
                return views
            if time.time() > deadline:
                raise RuntimeError("vtl timed out with %d of %d done" % (done, len(want)))
            time.sleep(POLL_EVERY)

    def stop(self):
        if self.kept is not None:
            self.kept.close()
            self.kept = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def finished_at(views, ids):
    """The wall-clock time (s since the epoch) the last of ids was finished."""
    return max(views[i].get("finished", 0) for i in ids) / 1000.0


def result_path(view, dest_dir):
    p = view.get("path")
    if p:
        return p
    return os.path.join(view.get("dir") or dest_dir, view.get("fileName", ""))


def vtl_single(binary, url, dest, workdir, timeout, conns=CONNS, sequential=False):
    dest_dir = os.path.dirname(dest)
    v = Vtl(binary, workdir, dest_dir)
    try:
        cpu0 = v.cpu_seconds()
        t0 = time.time()
        i = v.add(url, dest_dir, fileName=os.path.basename(dest), start=True, maxConns=conns, sequential=sequential)
        views = v.wait_all([i], timeout)
        wall = finished_at(views, [i]) - t0
        cpu = v.cpu_seconds() - cpu0
        rss = v.peak_rss_kib()
        got = result_path(views[i], dest_dir)
        if got != dest and os.path.exists(got):
            os.replace(got, dest)
        return wall, cpu, rss
    finally:
        v.stop()


def vtl_queue(binary, urls, dest_dir, workdir, timeout):
    v = Vtl(binary, workdir, dest_dir)
    try:
        v.set_main_queue(CONNS)
        cpu0 = v.cpu_seconds()
        t0 = time.time()
        # One list, as aria2c gets one (-i): each single add would wait for
        # its own save of the download list.
        v.call("POST", "/api/batch/add", {"urls": urls, "dir": dest_dir, "queue": "main"})
        ids = [d["id"] for d in v.call("GET", "/api/state?since=0").get("items") or []]
        if len(ids) != len(urls):
            raise RuntimeError("vtl added %d of %d addresses" % (len(ids), len(urls)))
        v.call("POST", "/api/queues/main/start")
        views = v.wait_all(ids, timeout)
        wall = finished_at(views, ids) - t0
        return wall, v.cpu_seconds() - cpu0, v.peak_rss_kib()
    finally:
        v.stop()


# ---------------------------------------------------------------- scenarios

def check(path, want):
    if not os.path.exists(path):
        raise RuntimeError("missing result " + path)
    got = sha256_file(path)
    if got != want:
        raise RuntimeError("SHA-256 mismatch for %s" % path)


def fresh(workdir, name):
    d = os.path.join(workdir, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def run_single(tool, url, want, dest_root, workdir, binary, timeout, conns=CONNS, sequential=False):
    """One file into dest_root (tmpfs or disk); the tool's own files stay in workdir."""
    d = fresh(workdir, "run")
    out = fresh(dest_root, "out")
    dest = os.path.join(out, "out.bin")
    try:
        if tool == "vtl":
            m = vtl_single(binary, url, dest, d, timeout, conns, sequential)
        elif tool == "curl":
            m = curl_one(url, dest, d)
        else:
            m = aria2_one(url, dest, d, conns)
        check(dest, want)
        return m
    finally:
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(d, ignore_errors=True)


def run_many(tool, urls, wants, dest_root, workdir, binary, timeout):
    d = fresh(workdir, "run")
    dest_dir = fresh(dest_root, "files")
    try:
        if tool == "vtl":
            m = vtl_queue(binary, urls, dest_dir, d, timeout)
        else:
            m = aria2_list(urls, dest_dir, d)
        for u, w in zip(urls, wants):
            check(os.path.join(dest_dir, u.rsplit("/", 1)[1]), w)
        return m
    finally:
        shutil.rmtree(dest_dir, ignore_errors=True)
        shutil.rmtree(d, ignore_errors=True)


def scenario(name, desc, size, plan, runner, runs):
    """plan: list of (tool, runs), one runner(tool) for all (used by hls_bench.py)."""
    sc = run_scenario(name, "", desc, size, [(t, n, (lambda t=t: runner(t))) for t, n in plan])
    del sc["folder"]
    return sc


def run_scenario(name, folder, desc, size, plan):
    """plan: list of (label, runs, run function). Runs are interleaved label by
    label, so that every ratio compares runs made under the same load."""
    log("== %s%s" % (desc, " [%s]" % folder if folder else ""))
    plan = [(t, n, f) for t, n, f in plan if t.split()[0] in TOOLS and n > 0]
    res = {t: [] for t, _, _ in plan}
    errors = {}
    for r in range(max([n for _, n, _ in plan] or [0])):
        for label, n, fn in plan:
            if r >= n or label in errors:
                continue
            try:
                wall, cpu, rss = fn()
            except Exception as e:  # one tool failing must not end the others
                errors[label] = str(e)
                log("   %-10s run %d: FAILED %s" % (label, r + 1, e))
                continue
            res[label].append({"wall": wall, "cpu": cpu, "rss_kib": rss})
            log("   %-10s run %d: %7.2f s  %8.1f MiB/s  cpu %6.2f s  rss %6.1f MiB"
                % (label, r + 1, wall, size / MiB / wall, cpu, rss / 1024))
    return {"name": name, "folder": folder, "desc": desc, "bytes": size, "runs": res, "errors": errors}


def summarize(sc):
    rows = {}
    for tool, runs in sc["runs"].items():
        if not runs:
            continue
        wall = statistics.median(r["wall"] for r in runs)
        cpu = statistics.median(r["cpu"] for r in runs)
        rss = max(r["rss_kib"] for r in runs)
        rows[tool] = {"n": len(runs), "wall": wall, "mibs": sc["bytes"] / MiB / wall,
                      "cpu_per_gib": cpu / (sc["bytes"] / GiB), "rss_mib": rss / 1024}
    return rows


def ratio(a, b):
    return a / b if b else float("nan")


def targets(scenarios):
    """The targets as ratios between tools of the same run: (what, folder, ratio, limit, holds)."""
    out = []
    by = {(sc["name"], sc["folder"]): summarize(sc) for sc in scenarios}

    def add(what, folder, value, limit, le=True):
        if value == value:  # not NaN
            out.append((what, folder, value, limit, value <= limit if le else value >= limit))

    for (name, folder), rows in sorted(by.items()):
        v = rows.get("vtl") or rows.get("vtl 32")
        if not v:
            continue
        if name == "latency":
            for other in ("curl", "aria2c"):
                if other in rows:
                    add("latency: wall vtl/%s" % other, folder, ratio(v["wall"], rows[other]["wall"]), 0.9)
        if name == "unthrottled" and "curl" in rows:
            add("unthrottled: MiB/s vtl/curl", folder, ratio(v["mibs"], rows["curl"]["mibs"]), 1.0, le=False)
            add("unthrottled: CPU/GiB vtl/curl", folder, ratio(v["cpu_per_gib"], rows["curl"]["cpu_per_gib"]), 1.0)
        if name == "queue" and "aria2c" in rows:
            a = rows["aria2c"]
            add("queue: wall vtl/aria2c", folder, ratio(v["wall"], a["wall"]), 1.0)
            add("queue: CPU vtl/aria2c", folder, ratio(v["cpu_per_gib"], a["cpu_per_gib"]), 1.0)
            add("queue: max RSS vtl/aria2c", folder, ratio(v["rss_mib"], a["rss_mib"]), 1.0)
        if name == "sequential" and "vtl sequential" in rows:
            add("capped: wall vtl sequential/vtl", folder, ratio(rows["vtl sequential"]["wall"], v["wall"]), 1.1)
        if name == "capped32" and "aria2c" in rows:
            add("capped, vtl 32 connections: wall vtl/aria2c -x16", folder, ratio(v["wall"], rows["aria2c"]["wall"]), 1.0)
        if "aria2c" in rows and name != "queue":
            add("%s: CPU/GiB vtl/aria2c" % name, folder, ratio(v["cpu_per_gib"], rows["aria2c"]["cpu_per_gib"]), 0.8)
    return out


def machine():
    info = {"cores": os.cpu_count()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            info["mem_gib"] = round(int(f.readline().split()[1]) / (1 << 20), 1)
        info["load"] = os.getloadavg()
    except OSError:
        pass
    return info


def write_report(out, scenarios, notes, mach):
    lines = ["# Download benchmark", "",
             "Local nginx on 127.0.0.1 (`sendfile on`, keep-alive); every result checked by SHA-256.",
             "Median of the runs for wall time and CPU; peak memory is the largest max RSS seen.",
             "CPU is user+sys of the downloading process per GiB transferred.",
             "Each scenario runs twice: into a tmpfs folder (the engine alone) and into a folder on the disk "
             "(what users see; bound by the disk and the page cache of the machine).", "",
             "Machine: %s, %s cores, %s GiB; load average at the end %s." %
             (mach.get("cpu", "?"), mach.get("cores", "?"), mach.get("mem_gib", "?"),
              ", ".join("%.1f" % x for x in mach.get("load", ()))), ""]
    lines += ["- " + n for n in notes] + [""]
    tg = targets(scenarios)
    if tg:
        lines += ["## Targets (ratios between tools of this run)", "",
                  "| target | folder | ratio | limit | holds |", "|---|---|---|---|---|"]
        for what, folder, value, limit, ok in tg:
            lines.append("| %s | %s | %.2f | %s %.2f | %s |" % (what, folder, value, "<=" if "MiB/s" not in what else ">=",
                                                            limit, "yes" if ok else "NO"))
        lines.append("")
    for sc in scenarios:
        rows = summarize(sc)
        lines += ["## %s [%s]" % (sc["desc"], sc["folder"]), "",
                  "| tool | runs | wall s | MiB/s | CPU s/GiB | max RSS MiB |",
                  "|---|---|---|---|---|---|"]
        for tool, r in rows.items():
            lines.append("| %s | %d | %.2f | %.1f | %.2f | %.1f |"
                         % (tool, r["n"], r["wall"], r["mibs"], r["cpu_per_gib"], r["rss_mib"]))
        for tool, err in sc["errors"].items():
            lines.append("| %s | failed | %s | | | |" % (tool, err.replace("|", "/")[:160]))
        lines.append("")
    path = os.path.join(out, "results.md")
    with open(path, "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"machine": mach, "notes": notes, "targets": tg,
                   "scenarios": [dict(sc, summary=summarize(sc)) for sc in scenarios]}, f, indent=1)
    return path


def find_tmpfs():
    """A writable tmpfs folder: /dev/shm on Debian."""
    try:
        with open("/proc/mounts") as f:
            mounts = {l.split()[1]: l.split()[2] for l in f if len(l.split()) > 2}
    except OSError:
        return None
    for m in ("/dev/shm", "/run/shm", "/tmp"):
        if mounts.get(m) == "tmpfs" and os.access(m, os.W_OK):
            return m
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vtl", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--curl-slow-runs", type=int, default=0,
                    help="curl runs on the capped and limited servers (each takes 128 s)")
    ap.add_argument("--only", default=",".join(DEFAULT_SCENARIOS),
                    help="scenarios, from: " + ", ".join(SCENARIOS))
    ap.add_argument("--folders", default="tmpfs,disk")
    ap.add_argument("--tools", default="vtl,curl,aria2c")
    a = ap.parse_args()
    TOOLS.intersection_update({t.strip() for t in a.tools.split(",")})
    only = [s.strip() for s in a.only.split(",") if s.strip()]
    for s in only:
        if s not in SCENARIOS:
            sys.exit("unknown scenario %r (known: %s)" % (s, ", ".join(SCENARIOS)))
    os.makedirs(a.out, exist_ok=True)
    data = make_data(a.out)
    hashes = expected_hashes(a.out, data)
    workroot = tempfile.mkdtemp(prefix="vtl-bench-", dir=a.out)
    os.chmod(workroot, 0o755)
    folders = []
    tmp_root = None
    for f in [x.strip() for x in a.folders.split(",") if x.strip()]:
        if f == "tmpfs":
            t = find_tmpfs()
            if not t:
                log("no tmpfs folder found: the tmpfs runs are left out")
                continue
            tmp_root = tempfile.mkdtemp(prefix="vtl-bench-", dir=t)
            folders.append(("tmpfs", tmp_root))
        elif f == "disk":
            d = os.path.join(workroot, "disk")
            os.makedirs(d)
            folders.append(("disk", d))
        else:
            sys.exit("unknown folder %r (tmpfs, disk)" % f)
    ngx = Nginx(data, workroot)
    if not ngx.has_modules:
        only = [s for s in only if s not in ("latency", "capped", "capped32")]
        log("nginx's echo or stream module is missing: latency and capped scenarios left out")
    log("nginx on 127.0.0.1:%d, capped proxy on :%d" % (ngx.port, ngx.cap_port))
    scenarios = []
    notes = ["%d runs per tool, interleaved (vtl, curl, aria2c, vtl, ...)." % a.runs,
             "vtl is the release build, started fresh per run with its own data folder (on the disk) and driven "
             "through its local API; its time runs from the add request to the finishing time the download records, its CPU "
             "from the add to the poll that sees it completed (polled every 0.6 s, as the interface does, over one "
             "kept-alive connection), its RSS is the process peak. "
             "Its time includes flushing the finished file to disk, which curl and aria2c do not do.",
             "latency: nginx waits %.0f ms before every answer (echo_sleep), range answers included." % (LATENCY * 1000),
             "capped: an nginx stream proxy in front of the file server limits every TCP connection to %s/s "
             "(proxy_download_rate), whatever is asked on it; %d MiB." % (CAP_RATE.replace("m", " MiB"), MID_SIZE // MiB)]
    R = a.runs
    try:
        for folder, root in folders:
            def single(url, key, size, timeout, conns=CONNS, sequential=False):
                return lambda t: (lambda: run_single(t, url, hashes[key], root, workroot, a.vtl, timeout, conns,
                                                     sequential))
            if "unthrottled" in only:
                f = single(ngx.url("fast", "big.bin"), "big.bin", BIG_SIZE, 300)
                scenarios.append(run_scenario("unthrottled", folder,
                    "Unthrottled, one 1 GiB file (vtl %d connections, curl 1, aria2c -x16 -s16 -k1M)" % CONNS,
                    BIG_SIZE, [("vtl", R, f("vtl")), ("curl", R, f("curl")), ("aria2c", R, f("aria2c"))]))
            if "latency" in only:
                f = single(ngx.url("late", "big.bin"), "big.bin", BIG_SIZE, 300)
                scenarios.append(run_scenario("latency", folder,
                    "%.0f ms before every answer, one 1 GiB file (vtl %d connections, curl 1, aria2c -x16)"
                    % (LATENCY * 1000, CONNS),
                    BIG_SIZE, [("vtl", R, f("vtl")), ("curl", R, f("curl")), ("aria2c", R, f("aria2c"))]))
            if "capped" in only or "capped32" in only:
                url = ngx.capped_url("mid.bin")
                f = single(url, "mid.bin", MID_SIZE, 600)
                plan = []
                if "capped" in only:
                    plan.append(("vtl", R, f("vtl")))
                if "capped32" in only:
                    plan.append(("vtl 32", R, single(url, "mid.bin", MID_SIZE, 600, WIDE_CONNS)("vtl")))
                plan += [("aria2c", R, f("aria2c")), ("curl", a.curl_slow_runs, f("curl"))]
                sc = run_scenario("capped", folder,
                    "%s/s per TCP connection, one %d MiB file (vtl %d connections, aria2c -x16)"
                    % (CAP_RATE.replace("m", " MiB"), MID_SIZE // MiB, CONNS), MID_SIZE, plan)
                # vtl with 32 connections gets its own table against the same aria2c runs.
                if "vtl 32" in sc["runs"] or "vtl 32" in sc["errors"]:
                    wide = {"name": "capped32", "folder": folder,
                            "desc": "%s/s per TCP connection, %d MiB: vtl %d connections against aria2c's most (16)"
                                    % (CAP_RATE.replace("m", " MiB"), MID_SIZE // MiB, WIDE_CONNS),
                            "bytes": MID_SIZE, "errors": {k: v for k, v in sc["errors"].items() if k != "vtl"},
                            "runs": {k: v for k, v in sc["runs"].items() if k in ("vtl 32", "aria2c")}}
                    sc["runs"].pop("vtl 32", None)
                    sc["errors"].pop("vtl 32", None)
                    if "capped" in only:
                        scenarios.append(sc)
                    scenarios.append(wide)
                else:
                    scenarios.append(sc)
            if "sequential" in only and ngx.has_modules:
                # The same capped file front to back (the written part from
                # byte 0 grows) against the usual order, runs interleaved.
                url = ngx.capped_url("mid.bin")
                scenarios.append(run_scenario("sequential", folder,
                    "%s/s per TCP connection, one %d MiB file, vtl %d connections: sequential against the usual order"
                    % (CAP_RATE.replace("m", " MiB"), MID_SIZE // MiB, CONNS), MID_SIZE,
                    [("vtl", R, single(url, "mid.bin", MID_SIZE, 600)("vtl")),
                     ("vtl sequential", R, single(url, "mid.bin", MID_SIZE, 600, CONNS, True)("vtl"))]))
            if "limited" in only:
                f = single(ngx.url("slow", "mid.bin"), "mid.bin", MID_SIZE, 600)
                scenarios.append(run_scenario("limited", folder,
                    "limit_rate %s per request, one %d MiB file, %d connections" % (RATE, MID_SIZE // MiB, CONNS),
                    MID_SIZE, [("vtl", R, f("vtl")), ("aria2c", R, f("aria2c")),
                               ("curl", a.curl_slow_runs, f("curl"))]))
            if "queue" in only:
                rels = ["small/f%03d.bin" % i for i in range(SMALL_COUNT)]
                urls = [ngx.url("fast", r) for r in rels]
                wants = [hashes[r] for r in rels]
                q = lambda t: (lambda: run_many(t, urls, wants, root, workroot, a.vtl, 300))
                scenarios.append(run_scenario("queue", folder,
                    "%d files of 2 MiB, 16 at a time (vtl queue \"main\" maxActive 16, aria2c -j16 -i list)"
                    % SMALL_COUNT, SMALL_COUNT * SMALL_SIZE, [("vtl", R, q("vtl")), ("aria2c", R, q("aria2c"))],
                    ))
        if "queue" in only:
            notes.append("queue: vtl downloads use the connection setting (default) per file; "
                         "aria2c uses its default of one connection per file.")
    finally:
        ngx.stop()
        shutil.rmtree(workroot, ignore_errors=True)
        if tmp_root:
            shutil.rmtree(tmp_root, ignore_errors=True)
    path = write_report(a.out, scenarios, notes, machine())
    log("\nwritten " + path)
    with open(path) as f:
        print(f.read())


if __name__ == "__main__":
    main()
