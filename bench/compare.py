#!/usr/bin/env python3
"""Runs both sides of the streaming benchmark and prints the figures."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = ("ours", "ours-cpu", "studio", "ffmpeg")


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
    return figures(values, "start_to_connected_ms", threads)


def figures(values, start_key, threads):
    """The printed figures of one run, from its "key=value" lines."""
    return {
        "cpu_per_s": float(values["cpu_per_streamed_second"]),
        "peak_mb": float(values["peak_rss_mb"]),
        "rendered": values["frames_rendered"],
        "lagged": values["frames_lagged"],
        "skipped": values["frames_skipped"],
        "dropped": values["frames_dropped"],
        "connect_ms": f'{float(values[start_key]):.0f} (socket+handshake {values["connect_ms"]})',
        "threads": threads,
        "values": values,
    }


def start_platform(args, log_dir):
    """The local platform in auto mode, handing out push addresses on our nginx."""
    cmd = [sys.executable, os.path.join(ROOT, "localplatform", "server.py"), "--port", "0",
           "--rtmp-port", str(args.port), "--auto", "--exit-with-parent", "--log-dir", log_dir]
    with open(os.path.join(log_dir, "server.err"), "w") as err:
        server = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, text=True)
    line = server.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        server.kill()
        server.wait()
        with open(os.path.join(log_dir, "server.err")) as err:
            raise RuntimeError("the local platform did not start: " + (line or err.read().strip()))
    return server, int(line.rsplit(":", 1)[1])


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def run_studio(args):
    """The studio program's start-up against the platform, then its stream button."""
    work = tempfile.mkdtemp(prefix="zenta-studio-bench-")
    server = None
    try:
        os.makedirs(os.path.join(work, "platform"))
        server, web_port = start_platform(args, os.path.join(work, "platform"))
        env = dict(os.environ)
        env.update({
            "ZENTA_API_BASE_URL": f"http://127.0.0.1:{web_port}/",
            "ZENTA_TEACHER_WEB_BASE": f"http://127.0.0.1:{web_port}/#/",
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
        })
        if "QTWEBENGINE_DISABLE_SANDBOX" not in env:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1" if os.geteuid() == 0 else "0"
        results = os.path.join(work, "results")
        log = os.path.join(work, "studio.log")
        with open(log, "w") as out:
            proc = subprocess.run([args.studio_bench, "--out", results, "--seconds", str(args.seconds)],
                                  cwd=args.bin_dir, env=env, stdout=out, stderr=subprocess.PIPE, text=True,
                                  timeout=args.seconds + 180)
        if proc.returncode != 0 or not os.path.exists(results):
            raise RuntimeError(f"exit code {proc.returncode}\n{proc.stderr.strip()}\n--- end of its log:\n{tail(log)}")
        with open(results) as f:
            values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        return figures(values, "click_to_live_ms",
                       [line for line in proc.stderr.splitlines() if line.startswith("thread ")])
    except (RuntimeError, subprocess.TimeoutExpired, KeyError, ValueError) as e:
        print(f"studio step failed: {e}", file=sys.stderr, flush=True)
        return None
    finally:
        if server:
            server.terminate()
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(work, ignore_errors=True)


def recordings(args):
    if not args.rec_dir or not os.path.isdir(args.rec_dir):
        return set()
    return {os.path.join(args.rec_dir, name) for name in os.listdir(args.rec_dir) if name.endswith(".flv")}


def received(paths):
    """What nginx recorded of one step's stream: seconds, size and bit rate."""
    if len(paths) != 1:
        return "n/a" if not paths else f"{len(paths)} recordings"
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration,bit_rate:stream=width,height",
                          "-of", "default=noprint_wrappers=1", paths.pop()],
                         capture_output=True, text=True).stdout
    v = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    try:
        return f'{float(v["duration"]):.1f} s {v["width"]}x{v["height"]} {int(v["bit_rate"]) // 1000} kb/s'
    except (KeyError, ValueError):
        return "unreadable"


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
    p.add_argument("--studio-bench")
    p.add_argument("--bin-dir", help="the runnable tree's bin folder (the studio's working directory)")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--rec-dir", help="nginx's recordings, to tell what it received")
    p.add_argument("--steps", default=",".join(STEPS), help="comma-separated subset of " + ",".join(STEPS))
    args = p.parse_args()
    steps = [x for x in args.steps.split(",") if x]
    unknown = [x for x in steps if x not in STEPS]
    if unknown:
        p.error("unknown steps: " + ",".join(unknown))
    if "studio" in steps and not (args.studio_bench and args.bin_dir):
        p.error("the studio step needs --studio-bench and --bin-dir")

    print(f"Streaming {args.seconds} s of 1280x720 30 fps (x264 veryfast, CBR 2500 kb/s, keyframe 2 s, "
          f"AAC 160 kb/s) to nginx on 127.0.0.1:{args.port}", flush=True)
    names = {"ours": "ours (NV12 in a shader)", "ours-cpu": "ours (NV12 on the CPU)",
             "studio": "studio (default scene)", "ffmpeg": "ffmpeg"}
    runners = {"ours": lambda: run_ours(args), "ours-cpu": lambda: run_ours(args, cpu_conversion=True),
               "studio": lambda: run_studio(args), "ffmpeg": lambda: run_ffmpeg(args)}
    sides = {}
    for step in steps:
        print(f"  running {names[step]} ...", flush=True)
        before = recordings(args)
        sides[step] = runners[step]()
        if sides[step] is not None:
            sides[step]["received"] = received(recordings(args) - before)
    failed = [step for step in steps if sides[step] is None]
    shown = [step for step in steps if sides[step] is not None]

    rows = [("CPU s per streamed s", "cpu_per_s"), ("peak memory (MB)", "peak_mb"),
            ("frames rendered", "rendered"), ("frames lagged", "lagged"),
            ("frames skipped", "skipped"), ("frames dropped", "dropped"),
            ("start to connected (ms)", "connect_ms"), ("received by nginx", "received")]
    width = 30
    if shown:
        print(f"{'':26}" + "".join(f"{names[step]:>{width}}" for step in shown))
    for label, key in rows if shown else []:
        cells = []
        for step in shown:
            v = sides[step][key]
            cells.append(f"{v:.3f}" if isinstance(v, float) else str(v))
        print(f"{label:26}" + "".join(f"{c:>{width}}" for c in cells))
    if "studio" in shown:
        print("(studio: start to connected is from the stream button's click to its live state)")

    ffm = sides.get("ffmpeg")
    labels = {"ours": "ours (shader conversion)", "ours-cpu": "ours (CPU conversion)", "studio": "studio"}
    if ffm:
        for step in shown:
            if step == "ffmpeg":
                continue
            side = sides[step]
            ratio = side["cpu_per_s"] / ffm["cpu_per_s"] if ffm["cpu_per_s"] else float("inf")
            target = " (target at most 1.5)" if step != "studio" else ""
            print(f"CPU ratio {labels[step]}/ffmpeg: {ratio:.2f}{target}; "
                  f"peak memory ratio {side['peak_mb'] / ffm['peak_mb']:.2f}")

    studio = sides.get("studio")
    if studio:
        v = studio["values"]
        print("studio:")
        print(f"  scene {v['scene']}")
        print(f"  {v['video']}; {v['video_encoder']}; {v['audio_encoder']}")
        print(f"  sign-in window to class window {float(v['login_to_class_window_s']):.1f} s (the page in auto mode)")
        print(f"  web engine processes ({v['helper_processes']}), not in the figures above: "
              f"{float(v['helper_cpu_per_streamed_second']):.3f} CPU s per streamed s, "
              f"{float(v['helper_peak_rss_mb']):.0f} MB resident together at most")
        if v.get("frames_lagged_by_second"):
            print("  lagged frames by streamed second (second:frames): " + v["frames_lagged_by_second"])
        if v.get("stopped_early") == "1":
            print("  the stream stopped before the time was up")

    headings = {"ours": "ours, shader conversion", "ours-cpu": "ours, CPU conversion",
                "studio": "studio, while streaming"}
    for step in shown:
        if step == "ffmpeg":
            continue
        print(f"CPU by thread, {headings[step]} (llvmpipe is libobs's software rendering):")
        for line in sides[step]["threads"]:
            print("  " + line)
    if failed:
        sys.exit("failed: " + ", ".join(failed))


if __name__ == "__main__":
    main()
