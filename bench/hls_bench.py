#!/usr/bin/env python3
"""Stream benchmark: vtl (through its local API) against `ffmpeg -i URL -c
copy` and yt-dlp with `-N 8`, all fetching one HLS stream of 1,000 MPEG-TS
pieces (about 1 GiB) from a private nginx on 127.0.0.1.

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
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(CLIP_SECONDS),
                    "-vf", "noise=alls=30:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8300k",
                    "-maxrate", "8300k", "-bufsize", "4M", "-g", "30", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", clip], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", str(PIECES // CLIP_SECONDS - 1), "-i", clip,
                    "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                    "-hls_segment_filename", os.path.join(d, "s%04d.ts"), os.path.join(d, "full.m3u8")],
                   check=True)
    os.remove(clip)
    for n in os.listdir(d):
        os.chmod(os.path.join(d, n), 0o644)
    open(done, "w").close()
    return d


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


def run_vtl(binary, url, dest, workdir, timeout):
    dest_dir = os.path.dirname(dest)
    v = b.Vtl(binary, workdir, dest_dir)
    try:
        s = v.call("GET", "/api/settings")["settings"]
        s["hlsToMp4"] = False
        v.call("PUT", "/api/settings", s)
        cpu0 = v.cpu_seconds()
        t0 = time.time()
        i = v.add(url, dest_dir, kind="hls", fileName="out.ts", start=True, maxConns=CONNS)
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


def one(tool, url, duration, workroot, binaries, timeout):
    d = b.fresh(workroot, "run")
    dest = os.path.join(d, "out.ts")
    if tool in binaries:
        m = run_vtl(binaries[tool], url, dest, d, timeout)
    elif tool == "ffmpeg":
        m = run_ffmpeg(url, dest, d)
    else:
        m = run_ytdlp(url, dest, d)
    check(dest, duration)
    shutil.rmtree(d, ignore_errors=True)
    return m


def write_report(out, scenarios, notes):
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
    path = os.path.join(out, "hls-results.md")
    with open(path, "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "hls-results.json"), "w") as f:
        json.dump({"notes": notes, "scenarios": [dict(sc, summary=b.summarize(sc)) for sc in scenarios]}, f, indent=1)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vtl", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--ffmpeg-capped-runs", type=int, default=1,
                    help="ffmpeg runs in the capped scenario (one connection: minutes each)")
    ap.add_argument("--only", default="1,2")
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
             "yt-dlp %s: `-N %d --fixup never -o out.ts URL` (its own HLS downloader)." % (ver, CONNS)]
    if a.vtl_base:
        notes.append("vtl-base: the same runs with %s." % a.vtl_base)
    scenarios = []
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
    finally:
        ngx.stop()
        shutil.rmtree(workroot, ignore_errors=True)
    path = write_report(a.out, scenarios, notes)
    log("\nwritten " + path)
    with open(path) as f:
        print(f.read())


if __name__ == "__main__":
    main()
