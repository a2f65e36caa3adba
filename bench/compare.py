#!/usr/bin/env python3
"""Runs both sides of the streaming benchmark and prints the figures."""
import argparse
import os
import subprocess
import sys
import time

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def run_ours(args, cpu_conversion=False):
    cmd = [args.bench, "--server", f"rtmp://127.0.0.1:{args.port}/live", "--key", "ours",
           "--image", args.image, "--seconds", str(args.seconds), "--width", "1280", "--height", "720",
           "--fps", "30"]
    if cpu_conversion:
        cmd.append("--cpu-conversion")
    proc = subprocess.run(cmd, check=True, capture_output=True, text=True)
    out = proc.stdout
    threads = [line for line in proc.stderr.splitlines() if line.startswith("thread ")]
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return {
        "cpu_per_s": float(values["cpu_per_streamed_second"]),
        "peak_mb": float(values["peak_rss_mb"]),
        "rendered": values["frames_rendered"],
        "lagged": values["frames_lagged"],
        "skipped": values["frames_skipped"],
        "dropped": values["frames_dropped"],
        "connect_ms": f'{float(values["start_to_connected_ms"]):.0f} (socket+handshake {values["connect_ms"]})',
        "threads": threads,
    }


def run_ffmpeg(args):
    graph = (
        "[0:v][1:v]overlay=x='100+400*(0.5+0.5*sin(t))':y='100+200*(0.5+0.5*cos(t))',"
        f"drawtext=fontfile={FONT}:text='Zenta bench':fontsize=48:fontcolor=white:x=40:y=40,"
        "format=yuv420p[v]")
    cmd = ["ffmpeg", "-hide_banner", "-nostats", "-v", "error",
           "-re", "-f", "lavfi", "-i", "color=c=0x3060C0:s=1280x720:r=30",
           "-re", "-loop", "1", "-framerate", "30", "-i", args.image,
           "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
           "-filter_complex", graph, "-map", "[v]", "-map", "2:a", "-t", str(args.seconds),
           "-c:v", "libx264", "-preset", "veryfast", "-b:v", "2500k", "-minrate", "2500k",
           "-maxrate", "2500k", "-bufsize", "2500k", "-x264-params", "nal-hrd=cbr", "-g", "60",
           "-c:a", "aac", "-b:a", "160k", "-progress", "pipe:1",
           "-f", "flv", f"rtmp://127.0.0.1:{args.port}/live/ffmpeg"]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    progress = {}
    first_frame = None
    for line in proc.stdout:
        key, _, value = line.strip().partition("=")
        progress[key] = value
        if key == "frame" and value.isdigit() and int(value) > 0 and first_frame is None:
            first_frame = time.monotonic() - start
    # wait4 gives this child's own usage (RUSAGE_CHILDREN would add ours).
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("ffmpeg failed")
    wall = time.monotonic() - start
    return {
        "cpu_per_s": (ru.ru_utime + ru.ru_stime) / args.seconds,
        "peak_mb": ru.ru_maxrss / 1024.0,
        "rendered": progress.get("frame", "?"),
        "lagged": progress.get("dup_frames", "?") + " (dup)",
        "skipped": "n/a",
        "dropped": progress.get("drop_frames", "?"),
        "connect_ms": "n/a (first progress at %.0f)" % ((first_frame or wall) * 1000),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--seconds", type=int, default=60)
    args = p.parse_args()

    print(f"Streaming {args.seconds} s of 1280x720 30 fps (x264 veryfast, CBR 2500 kb/s, keyframe 2 s, "
          f"AAC 160 kb/s) to nginx on 127.0.0.1:{args.port}", flush=True)
    ours = run_ours(args)
    ours_cpu = run_ours(args, cpu_conversion=True)
    ffm = run_ffmpeg(args)
    rows = [("CPU s per streamed s", "cpu_per_s"), ("peak memory (MB)", "peak_mb"),
            ("frames rendered", "rendered"), ("frames lagged", "lagged"),
            ("frames skipped", "skipped"), ("frames dropped", "dropped"),
            ("start to connected (ms)", "connect_ms")]
    print(f"{'':26}{'ours (NV12 in a shader)':>30}{'ours (NV12 on the CPU)':>30}{'ffmpeg':>30}")
    for label, key in rows:
        cells = []
        for side in (ours, ours_cpu, ffm):
            v = side[key]
            cells.append(f"{v:.3f}" if isinstance(v, float) else str(v))
        print(f"{label:26}" + "".join(f"{c:>30}" for c in cells))
    for name, side in (("shader", ours), ("CPU", ours_cpu)):
        ratio = side["cpu_per_s"] / ffm["cpu_per_s"] if ffm["cpu_per_s"] else float("inf")
        print(f"CPU ratio ours ({name} conversion)/ffmpeg: {ratio:.2f} (target at most 1.5); "
              f"peak memory ratio {side['peak_mb'] / ffm['peak_mb']:.2f}")
    for name, side in (("shader", ours), ("CPU", ours_cpu)):
        print(f"our CPU by thread, {name} conversion (llvmpipe is libobs's software rendering):")
        for line in side["threads"]:
            print("  " + line)


if __name__ == "__main__":
    main()
