#!/usr/bin/python3
"""A local swarm for the torrent tests and the benchmark, on loopback only.

Makes a set of files (bytes from a seeded generator, so a test can rebuild
them), a .torrent of them, and seeders (libtorrent's Python binding) that
listen on 127.0.0.2, 127.0.0.3, ... so that a client allowing one
connection per address still reaches them all. No DHT, no local discovery,
no port mapping: peers are found through the magnet link's x.pe entries or
a small tracker on 127.0.0.1 (--tracker). --net 10.9.0 puts the tracker on
10.9.0.1 and the seeders on 10.9.0.2, ... instead (addresses of a private
namespace's interface), for a client that never dials a loopback peer.

Once every seeder seeds it prints one JSON line: the magnet link (with its
x.pe peers), the .torrent's path, the peers, the tracker's announce address
and the info-hash; then it serves until it is ended or its parent goes away.

  swarm.py --dir D --file a.bin:3000000 --file sub/b.bin:1048583 [--seeders 4]
           [--have 0.5] [--tracker] [--v1] [--piece 16384] [--seed 7]
  swarm.py --dir D --hostile        # a torrent whose names try to escape
  swarm.py --dir D --make-only ...   # the files and the .torrent, no seeders

SIGUSR1 adds one more seeder that has every piece (the first ones may have
only some, --have): a test that needs a download cut off halfway lets it
complete afterwards.
"""
import argparse
import ctypes
import hashlib
import http.server
import json
import os
import random
import signal
import socketserver
import sys
import threading
import time
import urllib.parse

import libtorrent as lt


def chunks(seed, index, size, step=64 << 20):
    """The bytes of file `index` in pieces of at most step: reproducible
    from (seed, index)."""
    rng = random.Random(seed * 1000003 + index)
    for at in range(0, size, step):
        yield rng.randbytes(min(step, size - at))


def content(seed, index, size):
    return b"".join(chunks(seed, index, size))


def bencode(x):
    if isinstance(x, int):
        return b"i%de" % x
    if isinstance(x, str):
        x = x.encode()
    if isinstance(x, bytes):
        return b"%d:%s" % (len(x), x)
    if isinstance(x, list):
        return b"l" + b"".join(bencode(e) for e in x) + b"e"
    if isinstance(x, dict):
        keys = sorted(x, key=lambda k: k.encode() if isinstance(k, str) else k)
        return b"d" + b"".join(bencode(k) + bencode(x[k]) for k in keys) + b"e"
    raise TypeError(type(x))


def make_plain(a, tracker):
    """Files from --file, a .torrent of them made by the library."""
    data = os.path.join(a.dir, "seed")
    fs = lt.file_storage()
    for i, spec in enumerate(a.file):
        path, size = spec.rsplit(":", 1)
        full = os.path.join(data, a.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            for c in chunks(a.seed, i, int(size)):
                f.write(c)
        fs.add_file(os.path.join(a.name, path), int(size))
    flags = lt.create_torrent.v1_only if a.v1 else 0
    ct = lt.create_torrent(fs, a.piece, flags=flags)
    if tracker:
        ct.add_tracker(tracker)
    lt.set_piece_hashes(ct, data)
    return data, lt.bencode(ct.generate())


def make_hostile(a, tracker):
    """A torrent written by hand: its paths climb out, start at the root,
    are longer than any name may be, and clash once cleaned."""
    names = [
        ["..", "..", "escape.txt"],
        ["/etc", "abs.txt"],
        ["x" * 300 + ".bin"],
        ["sub", "a:b?.txt"],
        ["sub", "a_b_.txt"],
        ["CON"],
        ["ok.txt"],
    ]
    files, blob = [], b""
    for i, p in enumerate(names):
        body = content(a.seed, i, 1000 + 37 * i)
        files.append({"path": p, "length": len(body)})
        blob += body
    pieces = b"".join(hashlib.sha1(blob[i:i + a.piece]).digest() for i in range(0, len(blob), a.piece))
    info = {"name": "../../hostile", "piece length": a.piece, "pieces": pieces, "files": files}
    torrent = bencode({"info": info, "announce": tracker} if tracker else {"info": info})
    # The seeder's copy goes where the library itself would put each file.
    data = os.path.join(a.dir, "seed")
    ti = lt.torrent_info(lt.bdecode(torrent))
    st = ti.files()
    offset = 0
    for i in range(st.num_files()):
        full = os.path.join(data, st.file_path(i))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        size = st.file_size(i)
        with open(full, "wb") as f:
            f.write(blob[offset:offset + size])
        offset += size
    return data, torrent


class Tracker(http.server.BaseHTTPRequestHandler):
    swarms = {}
    lock = threading.Lock()

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query, keep_blank_values=True, encoding="latin-1")
        if u.path != "/announce" or "info_hash" not in q or "port" not in q:
            self.send_error(404)
            return
        h = q["info_hash"][0].encode("latin-1")
        ip = q.get("ip", [self.client_address[0]])[0]
        me = (ip, int(q["port"][0]))
        with self.lock:
            peers = self.swarms.setdefault(h, set())
            if q.get("event", [""])[0] == "stopped":
                peers.discard(me)
            else:
                peers.add(me)
            others = [p for p in peers if p != me]
        compact = b"".join(bytes(map(int, p[0].split("."))) + p[1].to_bytes(2, "big") for p in others)
        body = bencode({"interval": 5, "min interval": 1, "peers": compact})
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


NET = "127.0.0"


def start_tracker():
    srv = socketserver.ThreadingTCPServer((NET + ".1", 0), Tracker)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return "http://%s.1:%d/announce" % (NET, srv.server_address[1])


def seeder(index, ti, data, have, tracker, upload_limit):
    ip = "%s.%d" % (NET, 2 + index)
    s = lt.session({
        "listen_interfaces": ip + ":0",
        "outgoing_interfaces": ip,
        "announce_ip": ip,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        # State changes and the listen result, which the start waits for.
        "alert_mask": lt.alert.category_t.status_notification,
        "upload_rate_limit": upload_limit,
    })
    p = lt.add_torrent_params()
    p.ti = ti
    p.save_path = data
    p.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    n = ti.num_pieces()
    if have < 1.0:
        # Only the first pieces: a peer that can never complete a download.
        k = int(n * have)
        p.have_pieces = [i < k for i in range(n)]
    if tracker:
        p.trackers = [tracker]
    h = s.add_torrent(p)
    return s, h, ip


def end_with_parent():
    """The swarm ends with the process that started it, as the kernel tells
    (the parent's thread that started it, strictly: the tests and the
    benchmark start it from the thread that stops it)."""
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:  # it ended before the call
        os._exit(0)


def main():
    end_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--name", default="set")
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--hostile", action="store_true")
    ap.add_argument("--seeders", type=int, default=1)
    ap.add_argument("--have", type=float, default=1.0)
    ap.add_argument("--tracker", action="store_true")
    ap.add_argument("--v1", action="store_true")
    ap.add_argument("--piece", type=int, default=16384)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--upload-limit", type=int, default=0)
    ap.add_argument("--make-only", action="store_true")
    ap.add_argument("--net", default="127.0.0")
    a = ap.parse_args()
    global NET
    NET = a.net
    os.makedirs(a.dir, exist_ok=True)
    tracker = start_tracker() if a.tracker and not a.make_only else ""
    data, torrent = make_hostile(a, tracker) if a.hostile else make_plain(a, tracker)
    tpath = os.path.join(a.dir, "set.torrent")
    with open(tpath, "wb") as f:
        f.write(torrent)
    ti = lt.torrent_info(lt.bdecode(torrent))
    ih = ti.info_hashes()
    out = {"torrent": tpath, "hash": str(ih.v1 if ih.has_v1() else ih.v2), "data": data}
    if a.make_only:
        print(json.dumps(out), flush=True)
        return
    seeds = [seeder(i, ti, data, a.have, tracker, a.upload_limit) for i in range(a.seeders)]
    want = ti.num_pieces() if a.have >= 1.0 else int(ti.num_pieces() * a.have)
    def ready(s, h):
        st = h.status()
        return (st.num_pieces >= want and s.listen_port() > 0 and
                st.state in (lt.torrent_status.seeding, lt.torrent_status.downloading, lt.torrent_status.finished))
    deadline = time.time() + 120
    for s, h, _ in seeds:
        # Each step of a seeder's start (listening, the check of its pieces)
        # ends with an alert: wait for those, at most until the deadline.
        while not ready(s, h):
            left = deadline - time.time()
            if left <= 0:
                sys.stderr.write("the seeders did not get ready\n")
                sys.exit(2)
            s.wait_for_alert(int(left * 1000) + 1)
            s.pop_alerts()
    peers = ["%s:%d" % (ip, s.listen_port()) for s, _, ip in seeds]
    magnet = lt.make_magnet_uri(ti)
    out.update({"peers": peers, "tracker": tracker,
                "magnet": magnet + "".join("&x.pe=" + p for p in peers),
                "magnetBare": magnet + ("&tr=" + urllib.parse.quote(tracker, safe="") if tracker else "")})
    print(json.dumps(out), flush=True)

    def full_seeder(*_):
        seeds.append(seeder(len(seeds), ti, data, 1.0, tracker, a.upload_limit))
    signal.signal(signal.SIGUSR1, full_seeder)

    threading.Event().wait()


if __name__ == "__main__":
    main()
