#!/usr/bin/env python3
"""Stream benchmark: vtl (through its local API) against `ffmpeg -i URL -c
copy` and yt-dlp with `-N 8`, all fetching one HLS stream of 1,000 MPEG-TS
pieces (about 1 GiB) and one DASH stream of 500 pieces of picture and 500 of
sound (about 500 MiB) from a private nginx on 127.0.0.1; and how soon the
first second of a DASH download plays from vtl's stream address.

Started by bench/hls.sh, which installs the tools and builds vtl first. Every
tool writes MPEG-TS (vtl with its MP4 conversion off, yt-dlp without its
fix-up step), so each does the same work: fetch, join, write. Each result is
checked with ffprobe (duration and streams). Standard library only.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench as b

PIECES = 1000
CAPPED_PIECES = 100          # the capped scenario's playlist: the first tenth of the stream
CAPPED_RATE = "512k"         # per connection; nginx lets each answer's first second through unlimited
CLIP_SECONDS = 10
CONNS = 8
DASH_PIECES = 500
DASH_CAPPED_PIECES = 50      # the capped DASH stream: its first tenth


def log(msg):
    print(msg, flush=True)


def make_stream(out):
    """1,000 one-second pieces of 720p picture and sound, about 1 MiB each:
    a 10 s clip encoded once and repeated without re-encoding."""
    d = os.path.join(out, "hls-data")
    done = os.path.join(d, "done")
    if os.path.exists(done):
        return d
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    os.chmod(d, 0o755)
    log("making the 1,000-piece stream (once)")
    clip = os.path.join(d, "clip.ts")
    make_clip(clip)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", str(PIECES // CLIP_SECONDS - 1), "-i", clip,
                    "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                    "-hls_segment_filename", os.path.join(d, "s%04d.ts"), os.path.join(d, "full.m3u8")],
                   check=True)
    os.remove(clip)
    for n in os.listdir(d):
        os.chmod(os.path.join(d, n), 0o644)
    open(done, "w").close()
    return d


def make_clip(path, fmt="mpegts"):
    """10 s of 720p picture (a key frame each second) and sound, about 10 MiB."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(CLIP_SECONDS),
                    "-vf", "noise=alls=30:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8300k",
                    "-maxrate", "8300k", "-bufsize", "4M", "-g", "30", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "128k", "-f", fmt, path], check=True)


def make_dash(out):
    """DASH streams of one-second pieces (a timeline template, picture and
    sound apart) from the clip repeated without re-encoding: "full" of
    DASH_PIECES seconds and "capped" of DASH_CAPPED_PIECES."""
    d = os.path.join(out, "dash-data")
    done = os.path.join(d, "done")
    if os.path.exists(done):
        return d
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    log("making the %d-piece DASH stream (once)" % DASH_PIECES)
    clip = os.path.join(d, "clip.mp4")
    make_clip(clip, "mp4")
    for name, pieces in (("full", DASH_PIECES), ("capped", DASH_CAPPED_PIECES)):
        sub = os.path.join(d, name)
        os.makedirs(sub)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", str(pieces // CLIP_SECONDS - 1), "-i", clip,
                        "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "dash", "-seg_duration", "1",
                        "-adaptation_sets", "id=0,streams=v id=1,streams=a", os.path.join(sub, "s.mpd")],
                       check=True)
    os.remove(clip)
    for root, dirs, files in os.walk(d):
        os.chmod(root, 0o755)
        for n in files:
            os.chmod(os.path.join(root, n), 0o644)
    open(done, "w").close()
    return d


def dash_info(folder):
    """The stream's seconds (from the manifest) and bytes (its files)."""
    import re
    with open(os.path.join(folder, "s.mpd")) as f:
        m = re.search(r'mediaPresentationDuration="PT(?:(\d+)H)?(?:(\d+)M)?([\d.]+)S"', f.read())
    secs = int(m.group(1) or 0) * 3600 + int(m.group(2) or 0) * 60 + float(m.group(3))
    size = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder) if not n.endswith(".mpd"))
    return secs, size


def make_capped_list(data):
    """The first CAPPED_PIECES pieces of the stream as a playlist of their own."""
    with open(os.path.join(data, "full.m3u8")) as f:
        lines = f.read().splitlines()
    pieces = [i for i, l in enumerate(lines) if l and not l.startswith("#")]
    if len(pieces) != PIECES:
        sys.exit("expected %d pieces, got %d" % (PIECES, len(pieces)))
    path = os.path.join(data, "capped.m3u8")
    with open(path, "w") as f:
        f.write("\n".join(lines[:pieces[CAPPED_PIECES - 1] + 1] + ["#EXT-X-ENDLIST"]) + "\n")
    os.chmod(path, 0o644)


def stream_info(data, name):
    total, size = 0.0, 0
    with open(os.path.join(data, name)) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#EXTINF:"):
                total += float(line[8:].split(",")[0])
            elif line and not line.startswith("#"):
                size += os.path.getsize(os.path.join(data, line))
    return total, size


def check(path, duration):
    if not os.path.exists(path):
        raise RuntimeError("missing result " + path)
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                        "-of", "json", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("ffprobe failed on %s: %s" % (path, r.stderr[-300:]))
    j = json.loads(r.stdout)
    got = float(j.get("format", {}).get("duration", -1))
    types = sorted(s.get("codec_type") for s in j.get("streams", []))
    if abs(got - duration) > 1.5 or types != ["audio", "video"]:
        raise RuntimeError("ffprobe: duration %.2f (want %.2f), streams %s" % (got, duration, types))


def run_ffmpeg(url, dest, workdir):
    return b.timed(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", url, "-c", "copy", dest], workdir)


def run_ytdlp(url, dest, workdir):
    return b.timed(["yt-dlp", "--ignore-config", "--no-playlist", "--no-warnings", "--no-progress", "-q",
                    "-N", str(CONNS), "--fixup", "never", "--no-part", "-o", dest, url], workdir)


def run_vtl(binary, url, dest, workdir, timeout, kind="hls"):
    dest_dir = os.path.dirname(dest)
    v = b.Vtl(binary, workdir, dest_dir)
    try:
        s = v.call("GET", "/api/settings")["settings"]
        s["hlsToMp4"] = False
        v.call("PUT", "/api/settings", s)
        cpu0 = v.cpu_seconds()
        t0 = time.time()
        i = v.add(url, dest_dir, kind=kind, fileName=os.path.basename(dest), start=True, maxConns=CONNS)
        views = v.wait_all([i], timeout)
        wall = b.finished_at(views, [i]) - t0
        cpu = v.cpu_seconds() - cpu0
        rss = v.peak_rss_kib()
        got = b.result_path(views[i], dest_dir)
        if got != dest and os.path.exists(got):
            os.replace(got, dest)
        return wall, cpu, rss
    finally:
        v.stop()


def first_second(binary, url, workroot, timeout):
    """vtl on a DASH stream: seconds from the add until the stream address
    plays its first second (ffmpeg reads one second from it), and until the
    whole file is there."""
    d = b.fresh(workroot, "run")
    v = b.Vtl(binary, d, d)
    try:
        t0 = time.time()
        i = v.add(url, d, kind="dash", fileName="out.mp4", start=True, maxConns=CONNS)
        stream = v.call("GET", "/api/downloads/" + i)["streamUrl"]
        first = None
        while first is None and time.time() - t0 < timeout:
            r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-live_start_index", "0", "-i", stream,
                                "-t", "1", "-f", "null", "-"],
                               capture_output=True, timeout=timeout)
            if r.returncode == 0:
                first = time.time() - t0
            else:
                time.sleep(0.1)
        views = v.wait_all([i], timeout)
        whole = b.finished_at(views, [i]) - t0
        return first, whole
    finally:
        v.stop()
        shutil.rmtree(d, ignore_errors=True)


def one(tool, url, duration, workroot, binaries, timeout, kind="hls"):
    d = b.fresh(workroot, "run")
    dest = os.path.join(d, "out.ts" if kind == "hls" else "out.mp4")
    if tool in binaries:
        m = run_vtl(binaries[tool], url, dest, d, timeout, kind)
    elif tool == "ffmpeg":
        m = run_ffmpeg(url, dest, d)
    else:
        m = run_ytdlp(url, dest, d)
    check(dest, duration)
    shutil.rmtree(d, ignore_errors=True)
    return m


def write_report(out, scenarios, notes, firsts=()):
    lines = ["# Stream benchmark", "",
             "Local nginx on 127.0.0.1 (`sendfile on`, keep-alive); every result checked with ffprobe "
             "(duration within 1.5 s, one picture and one sound stream).",
             "Median of the runs for wall time and CPU; peak memory is the largest max RSS seen.",
             "CPU is user+sys of the downloading process (and its children for ffmpeg and yt-dlp) per GiB.", ""]
    lines += ["- " + n for n in notes] + [""]
    for sc in scenarios:
        rows = b.summarize(sc)
        lines += ["## " + sc["desc"], "",
                  "| tool | runs | wall s | MiB/s | CPU s/GiB | max RSS MiB |",
                  "|---|---|---|---|---|---|"]
        for tool, r in rows.items():
            lines.append("| %s | %d | %.2f | %.1f | %.2f | %.1f |"
                         % (tool, r["n"], r["wall"], r["mibs"], r["cpu_per_gib"], r["rss_mib"]))
        for tool, err in sc["errors"].items():
            lines.append("| %s | failed | %s | | | |" % (tool, err.replace("|", "/")[:160]))
        if "vtl" in rows:
            for other in ("vtl-base", "ffmpeg", "yt-dlp"):
                if other in rows:
                    a, o = rows["vtl"], rows[other]
                    lines.append("")
                    lines.append("Ratio vtl/%s: wall %.2f, CPU %.2f, RSS %.2f." % (
                        other, a["wall"] / o["wall"],
                        a["cpu_per_gib"] / o["cpu_per_gib"] if o["cpu_per_gib"] else float("nan"),
                        a["rss_mib"] / o["rss_mib"] if o["rss_mib"] else float("nan")))
        lines.append("")
    for f in firsts:
        lines += ["## " + f["desc"], "", "| run | first second s | whole file s | ratio |", "|---|---|---|---|"]
        for k, (first, whole) in enumerate(f["runs"]):
            lines.append("| %d | %s | %.2f | %s |" % (k + 1, "%.2f" % first if first else "never", whole,
                                                     "%.3f" % (first / whole) if first else ""))
        lines.append("")
    path = os.path.join(out, "hls-results.md")
    with open(path, "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "hls-results.json"), "w") as f:
        json.dump({"notes": notes, "scenarios": [dict(sc, summary=b.summarize(sc)) for sc in scenarios],
                   "firstSecond": list(firsts)}, f, indent=1)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vtl", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--ffmpeg-capped-runs", type=int, default=1,
                    help="ffmpeg runs in the capped scenario (one connection: minutes each)")
    ap.add_argument("--only", default="1,2,3,4,5",
                    help="1, 2: HLS unthrottled and capped; 3, 4: DASH unthrottled and capped; "
                         "5: the first second from vtl's stream address against the whole file (DASH, capped)")
    ap.add_argument("--vtl-base", default="",
                    help="another vtl binary (say, a build of the previous commit), run as tool vtl-base "
                         "interleaved with the others")
    ap.add_argument("--tools", default="", help="comma-separated subset of vtl,vtl-base,ffmpeg,yt-dlp")
    a = ap.parse_args()
    only = {s.strip() for s in a.only.split(",")}
    binaries = {"vtl": a.vtl}
    if a.vtl_base:
        binaries["vtl-base"] = a.vtl_base
    b.TOOLS.clear()
    b.TOOLS.update(set(binaries) | {"ffmpeg", "yt-dlp"})
    if a.tools:
        b.TOOLS.intersection_update({t.strip() for t in a.tools.split(",")})
    os.makedirs(a.out, exist_ok=True)
    data = make_stream(a.out)
    full_dur, full_size = stream_info(data, "full.m3u8")
    make_capped_list(data)
    q_dur, q_size = stream_info(data, "capped.m3u8")
    dash = make_dash(a.out) if only & {"3", "4", "5"} else ""
    # The DASH streams are served as a folder of the HLS data's server.
    link = os.path.join(data, "dash")
    if dash and not os.path.exists(link):
        os.symlink(dash, link)
    workroot = tempfile.mkdtemp(prefix="vtl-hls-bench-", dir=a.out)
    os.chmod(workroot, 0o755)
    # Small chunks per send, so the rate applies within a piece too.
    ngx = b.Nginx(data, workroot, probe="/fast/full.m3u8",
                  extra="location /capped/ { alias %%(data)s/; sendfile_max_chunk 16k; limit_rate %s; }" % CAPPED_RATE)
    log("nginx on 127.0.0.1:%d; stream %.0f s, %.1f MiB" % (ngx.port, full_dur, full_size / b.MiB))
    ver = subprocess.run(["yt-dlp", "--version"], capture_output=True, text=True).stdout.strip()
    fver = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split("\n")[0]
    notes = ["%d runs per tool, interleaved (%s, then again)." % (a.runs, ", ".join(
                 t for t in ("vtl", "vtl-base", "ffmpeg", "yt-dlp") if t in b.TOOLS)),
             "vtl is the release build, started fresh per run with its own data folder, %d connections, "
             "MP4 conversion off; its time runs from the add request to the finishing time the download records, "
             "its CPU from the add to the poll that sees it completed, its RSS is the process peak." % CONNS,
             "ffmpeg: `ffmpeg -i URL -c copy out.ts` (%s)." % fver,
             "yt-dlp %s: `-N %d --fixup never -o out.ts URL` (its own HLS downloader; for DASH it fetches "
             "picture and sound with its own downloader and merges them with ffmpeg into out.mp4)." % (ver, CONNS),
             "DASH (scenarios 3 to 5): vtl joins picture and sound with ffmpeg into one MP4, as ffmpeg "
             "(`-c copy out.mp4`) and yt-dlp do."]
    if a.vtl_base:
        notes.append("vtl-base: the same runs with %s." % a.vtl_base)
    scenarios = []
    firsts = []
    try:
        if "1" in only:
            url = ngx.url("fast", "full.m3u8")
            scenarios.append(b.scenario(
                "unthrottled", "1. Unthrottled, %d pieces, %.0f MiB" % (PIECES, full_size / b.MiB), full_size,
                [("vtl", a.runs), ("vtl-base", a.runs), ("ffmpeg", a.runs), ("yt-dlp", a.runs)],
                lambda t: one(t, url, full_dur, workroot, binaries, 600), a.runs))
        if "2" in only:
            url = ngx.url("capped", "capped.m3u8")
            plan = [("vtl", a.runs), ("vtl-base", a.runs), ("yt-dlp", a.runs)]
            if a.ffmpeg_capped_runs > 0:
                plan.insert(len(plan) - 1, ("ffmpeg", a.ffmpeg_capped_runs))
            scenarios.append(b.scenario(
                "capped", "2. limit_rate %s per connection, the first %d pieces (%.0f MiB)"
                % (CAPPED_RATE, CAPPED_PIECES, q_size / b.MiB), q_size, plan,
                lambda t: one(t, url, q_dur, workroot, binaries, 900), a.runs))
            notes.append("Scenario 2 uses the first %d pieces: ffmpeg fetches one piece at a time, so at %s per "
                         "connection it needs minutes for them; it runs %d time(s) there."
                         % (CAPPED_PIECES, CAPPED_RATE, a.ffmpeg_capped_runs))
        if "3" in only:
            dur, size = dash_info(os.path.join(dash, "full"))
            url = ngx.url("fast", "dash/full/s.mpd")
            scenarios.append(b.scenario(
                "dash", "3. DASH unthrottled, %d pieces each of picture and sound, %.0f MiB" % (DASH_PIECES, size / b.MiB),
                size, [("vtl", a.runs), ("vtl-base", a.runs), ("ffmpeg", a.runs), ("yt-dlp", a.runs)],
                lambda t: one(t, url, dur, workroot, binaries, 600, "dash"), a.runs))
        if "4" in only:
            dur, size = dash_info(os.path.join(dash, "capped"))
            url = ngx.url("capped", "dash/capped/s.mpd")
            plan = [("vtl", a.runs), ("vtl-base", a.runs), ("yt-dlp", a.runs)]
            if a.ffmpeg_capped_runs > 0:
                plan.insert(len(plan) - 1, ("ffmpeg", a.ffmpeg_capped_runs))
            scenarios.append(b.scenario(
                "dash-capped", "4. DASH, limit_rate %s per connection, %d pieces each of picture and sound (%.0f MiB)"
                % (CAPPED_RATE, DASH_CAPPED_PIECES, size / b.MiB), size, plan,
                lambda t: one(t, url, dur, workroot, binaries, 900, "dash"), a.runs))
        if "5" in only and "vtl" in b.TOOLS:
            url = ngx.url("capped", "dash/capped/s.mpd")
            runs = [first_second(binaries["vtl"], url, workroot, 900) for _ in range(a.runs)]
            for k, (first, whole) in enumerate(runs):
                log("   first second run %d: %s s, whole file %.2f s" % (k + 1, "%.2f" % first if first else "never", whole))
            firsts.append({"desc": "5. DASH, limit_rate %s per connection, %d pieces: from the add to the first second "
                                   "playable from vtl's stream address (ffmpeg reads 1 s from it), and to the whole file"
                                   % (CAPPED_RATE, DASH_CAPPED_PIECES), "runs": runs})
    finally:
        ngx.stop()
        shutil.rmtree(workroot, ignore_errors=True)
    path = write_report(a.out, scenarios, notes, firsts)
    log("\nwritten " + path)
    with open(path) as f:
        print(f.read())


if __name__ == "__main__":
    main()
