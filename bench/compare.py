#!/usr/bin/env python3
"""Runs the sides of the streaming benchmark and prints the figures."""
import argparse
import ctypes
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = ("ours", "ours-cpu", "ffmpeg", "studio", "studio-record", "ffmpeg-class", "studio-share", "ffmpeg-share",
         "studio-moving", "ffmpeg-moving", "studio-region", "ffmpeg-region", "studio-moving-tilted",
         "studio-region-odd", "ffmpeg-region-odd", "studio-region-odd-1.0", "ffmpeg-region-odd-1.0",
         "studio-moving-teacher", "ffmpeg-moving-layers", "studio-documents", "ffmpeg-documents",
         "studio-whiteboard", "ffmpeg-whiteboard", "studio-call", "ffmpeg-call")
# Only when asked for (--load): the class live and recording beside stress-ng
# loading every core.
LOAD_STEP = "studio-load"
NAMES = {
    "ours": "ours (shader scaling)",
    "ours-cpu": "ours (CPU scaling)",
    "ffmpeg": "ffmpeg",
    "studio": "studio (new class)",
    "studio-record": "studio +rec +monitor",
    "ffmpeg-class": "ffmpeg (class job)",
    "studio-share": "studio (screen)",
    "ffmpeg-share": "ffmpeg x11grab",
    "studio-load": "studio +rec, loaded",
    "studio-moving": "studio (moving class)",
    "ffmpeg-moving": "ffmpeg (clip job)",
    "studio-region": "studio (region share)",
    "ffmpeg-region": "ffmpeg x11grab region",
    "studio-moving-tilted": "studio (moving, tilted)",
    "studio-region-odd": "studio (odd region, 100 dpi)",
    "ffmpeg-region-odd": "ffmpeg x11grab odd region",
    "studio-region-odd-1.0": "studio (odd region, 96 dpi)",
    "ffmpeg-region-odd-1.0": "ffmpeg x11grab odd reg. 96",
    "studio-moving-teacher": "studio (moving, teacher's)",
    "ffmpeg-moving-layers": "ffmpeg (moving layers)",
    "studio-documents": "studio (slides+board+cam)",
    "ffmpeg-documents": "ffmpeg (slides+ink+cam)",
    "studio-whiteboard": "studio (board+camera)",
    "ffmpeg-whiteboard": "ffmpeg (white+ink+cam)",
    "studio-call": "studio (call, student)",
    "ffmpeg-call": "ffmpeg (class+student)",
}
# Sides whose picture moves on every frame: what nginx received is counted
# in distinct pictures.
MOVING = ("studio-moving", "ffmpeg-moving", "studio-region", "ffmpeg-region", "studio-moving-tilted",
          "studio-region-odd", "ffmpeg-region-odd", "studio-region-odd-1.0", "ffmpeg-region-odd-1.0",
          "studio-moving-teacher", "ffmpeg-moving-layers", "studio-documents", "ffmpeg-documents",
          "studio-whiteboard", "ffmpeg-whiteboard", "studio-call", "ffmpeg-call")
# The sides that share the region need a moving screen under the region
# frame: its inside where the frame first opens (the middle of the screen).
REGION = (640, 360, 640, 360)
# A region as a teacher drags it: an odd size at an odd place (device
# pixels; the frame's inside comes as near as the display scale allows, and
# ffmpeg grabs the inside the studio had).
ODD_REGION = (357, 189, 1203, 677)
# Each side against what it is measured by, with the target ratio.
RATIOS = (
    ("ours", "ffmpeg", 1.5),
    ("ours-cpu", "ffmpeg", 1.5),
    ("studio", "ffmpeg-class", 1.5),
    ("studio-record", "ffmpeg-class", 1.5),
    ("studio-record", "studio", 1.2),
    ("studio-share", "ffmpeg-share", 1.5),
    ("studio-moving", "ffmpeg-moving", 1.5),
    ("studio-region", "ffmpeg-region", 1.5),
    ("studio-moving-tilted", "ffmpeg-moving", 1.5),
    ("studio-region-odd", "ffmpeg-region-odd", 1.2),
    ("studio-region-odd-1.0", "ffmpeg-region-odd-1.0", 1.2),
    ("studio-moving-teacher", "ffmpeg-moving-layers", 1.2),
    ("studio-documents", "ffmpeg-documents", 1.2),
    ("studio-whiteboard", "ffmpeg-whiteboard", 1.2),
    ("studio-call", "ffmpeg-call", 1.5),
)
# The class's encoder settings (the studio's defaults) for the ffmpeg sides
# that do the class's job.
CLASS_X264 = ["-c:v", "libx264", "-preset", "veryfast", "-profile:v", "baseline", "-tune", "zerolatency",
              "-b:v", "600k", "-minrate", "600k", "-maxrate", "600k", "-bufsize", "600k",
              "-x264-params", "nal-hrd=cbr:sliced_threads=0", "-g", "60", "-c:a", "aac", "-b:a", "160k"]


def load_average():
    return "%.1f %.1f %.1f" % os.getloadavg()


def run_ours(args, cpu_conversion=False):
    cmd = [args.bench, "--server", f"rtmp://127.0.0.1:{args.port}/live", "--key", "ours",
           "--image", args.image, "--seconds", str(args.seconds), "--width", "1280", "--height", "720",
           "--fps", "30"]
    if cpu_conversion:
        cmd.append("--cpu-conversion")
    load = load_average()
    proc = subprocess.run(cmd, check=True, capture_output=True, text=True)
    out = proc.stdout
    threads = [line for line in proc.stderr.splitlines() if line.startswith("thread ")]
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    result = figures(values, "start_to_connected_ms", threads)
    result["load"] = load
    return result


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


def start_platform(args, log_dir, extra=()):
    """The local platform in auto mode, handing out push addresses on our nginx."""
    cmd = [sys.executable, os.path.join(ROOT, "localplatform", "server.py"), "--port", "0",
           "--rtmp-port", str(args.port), "--auto", "--exit-with-parent", "--log-dir", log_dir, *extra]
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


def recorded_file(folder):
    """What the studio recorded into its movies folder (ffprobe)."""
    files = []
    for base, _, names in os.walk(folder):
        files += [os.path.join(base, n) for n in names if n.endswith((".mp4", ".mkv", ".flv"))]
    if len(files) != 1:
        return f"{len(files)} files"
    return probe_text(files[0])


def packet_times(path):
    """Each stream's packet times in file order (ffprobe), and the duration."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    streams = {}
    for line in out.splitlines():
        index, _, dts = line.partition(",")
        try:
            streams.setdefault(index, []).append(float(dts))
        except ValueError:
            pass
    fmt = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True).stdout.strip()
    try:
        return streams, float(fmt)
    except ValueError:
        return streams, 0.0


def timing_check(path, wall):
    """Whether time only goes forward in the file and its length is within
    1 % of the wall time it covers; the figures as text."""
    streams, duration = packet_times(path)
    backwards = sum(1 for times in streams.values() for a, b in zip(times, times[1:]) if b <= a)
    off = (duration - wall) / wall * 100 if wall else float("inf")
    ok = bool(streams) and backwards == 0 and abs(off) <= 1.0
    return ok, (f"{duration:.2f} s of {wall:.2f} s wall ({off:+.2f} %), {backwards} packets not after the one "
                f"before, {sum(len(t) for t in streams.values())} packets")


def single_file(folder, suffixes):
    files = []
    for base, _, names in os.walk(folder):
        files += [os.path.join(base, n) for n in names if n.endswith(suffixes)]
    return files[0] if len(files) == 1 else None


def run_studio(args, extra=(), load=False, env_extra=None, platform_extra=(), beside=None):
    """The studio program's start-up against the platform, then its stream
    button; with `load`, stress-ng loads every core from before the start to
    the end. `beside(web_port, work)`, once the platform runs, starts what
    runs beside the studio (an object with stop())."""
    work = tempfile.mkdtemp(prefix="zenta-studio-bench-")
    server = None
    stress = None
    companion = None
    if load:
        stress = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count()), "--timeout",
                                   str(args.seconds + 240)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        os.makedirs(os.path.join(work, "platform"))
        server, web_port = start_platform(args, os.path.join(work, "platform"), platform_extra)
        companion = beside(web_port, work) if beside else None
        env = dict(os.environ)
        env.update({
            "ZENTA_API_BASE_URL": f"http://127.0.0.1:{web_port}/",
            "ZENTA_TEACHER_WEB_BASE": f"http://127.0.0.1:{web_port}/#/",
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            # The recordings' folder ("Videos") lives in the home folder.
            "HOME": work,
        })
        env.update(env_extra or {})
        if "QTWEBENGINE_DISABLE_SANDBOX" not in env:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1" if os.geteuid() == 0 else "0"
        results = os.path.join(work, "results")
        log = os.path.join(work, "studio.log")
        with open(log, "w") as out:
            proc = subprocess.run([args.studio_bench, "--out", results, "--seconds", str(args.seconds),
                                   "--step-gap", str(args.step_gap), *extra],
                                  cwd=args.bin_dir, env=env, stdout=out, stderr=subprocess.PIPE, text=True,
                                  timeout=args.seconds + 180 + 4 * args.step_gap // 1000)
        if args.keep_logs:
            os.makedirs(args.keep_logs, exist_ok=True)
            shutil.copy(log, os.path.join(args.keep_logs, f"studio-{int(time.time())}.log"))
        if proc.returncode != 0 or not os.path.exists(results):
            raise RuntimeError(f"exit code {proc.returncode}\n{proc.stderr.strip()}\n--- end of its log:\n{tail(log)}")
        with open(results) as f:
            values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        result = figures(values, "click_to_live_ms",
                         [line for line in proc.stderr.splitlines() if line.startswith("thread ")])
        result["load"] = values.get("load_before", "?")
        if "--record" in extra:
            result["recorded"] = recorded_file(os.path.join(work, "Videos"))
        if load:
            recording = single_file(os.path.join(work, "Videos"), (".mp4", ".mkv", ".flv"))
            ok, text = timing_check(recording, float(values.get("record_wall_seconds", 0))) if recording \
                else (False, "no single recording")
            result["load_checks"] = [("recording", ok, text)]
        return result
    except (RuntimeError, subprocess.TimeoutExpired, KeyError, ValueError) as e:
        print(f"studio step failed: {e}", file=sys.stderr, flush=True)
        return None
    finally:
        if companion:
            companion.stop()
        if stress:
            stress.terminate()  # the one we started
            stress.wait()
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


def probe_text(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration,bit_rate:stream=width,height",
                          "-of", "default=noprint_wrappers=1", path],
                         capture_output=True, text=True).stdout
    v = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    try:
        return f'{float(v["duration"]):.1f} s {v["width"]}x{v["height"]} {int(v["bit_rate"]) // 1000} kb/s'
    except (KeyError, ValueError):
        return "unreadable"


def received(paths):
    """What nginx recorded of one step's stream: seconds, size and bit rate."""
    if len(paths) != 1:
        return "n/a" if not paths else f"{len(paths)} recordings"
    return probe_text(paths.pop())


def run_ffmpeg_cmd(args, inputs, filters, encoder, key):
    """One ffmpeg side: its own CPU time (wait4) over the streamed seconds."""
    cmd = ["ffmpeg", "-hide_banner", "-nostats", "-v", "error", *inputs, *filters, "-t", str(args.seconds),
           *encoder, "-progress", "pipe:1", "-f", "flv", f"rtmp://127.0.0.1:{args.port}/live/{key}"]
    load = load_average()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    # A side that hangs (a grab or a connection that never returns) is
    # ended and reported rather than holding up the whole bench.
    hang = threading.Timer(args.seconds + 180, proc.kill)
    hang.start()
    progress = {}
    first_frame = None
    for line in proc.stdout:
        k, _, value = line.strip().partition("=")
        progress[k] = value
        if k == "frame" and value.isdigit() and int(value) > 0 and first_frame is None:
            first_frame = time.monotonic() - start
    # wait4 gives this child's own usage (RUSAGE_CHILDREN would add ours).
    _, status, ru = os.wait4(proc.pid, 0)
    hang.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        print(f"ffmpeg failed: {' '.join(cmd)}", file=sys.stderr, flush=True)
        return None
    wall = time.monotonic() - start
    return {
        "cpu_per_s": (ru.ru_utime + ru.ru_stime) / args.seconds,
        "peak_mb": ru.ru_maxrss / 1024.0,
        "rendered": progress.get("frame", "?"),
        "lagged": progress.get("dup_frames", "?") + " (dup)",
        "skipped": "n/a",
        "dropped": progress.get("drop_frames", "?"),
        "connect_ms": "n/a (first progress at %.0f)" % ((first_frame or wall) * 1000),
        "load": load,
    }


def run_ffmpeg(args):
    """Step 1's picture built by ffmpeg, with step 1's encoder settings."""
    graph = (
        "[0:v][1:v]overlay=x='100+400*(0.5+0.5*sin(t))':y='100+200*(0.5+0.5*cos(t))',"
        f"drawtext=fontfile={FONT}:text='Zenta bench':fontsize=48:fontcolor=white:x=40:y=40,"
        "format=yuv420p[v]")
    inputs = ["-re", "-f", "lavfi", "-i", "color=c=0x3060C0:s=1280x720:r=30",
              "-re", "-loop", "1", "-framerate", "30", "-i", args.image,
              "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    encoder = ["-c:v", "libx264", "-preset", "veryfast", "-b:v", "2500k", "-minrate", "2500k",
               "-maxrate", "2500k", "-bufsize", "2500k", "-x264-params", "nal-hrd=cbr", "-g", "60",
               "-c:a", "aac", "-b:a", "160k"]
    return run_ffmpeg_cmd(args, inputs, ["-filter_complex", graph, "-map", "[v]", "-map", "2:a"], encoder, "ffmpeg")


def run_ffmpeg_class(args):
    """The new class's job: a 1920x1080 RGB picture (the studio's canvas is
    BGRA) scaled bicubic to 1280x720 and encoded with the class's settings."""
    inputs = ["-re", "-f", "lavfi", "-i", "color=c=black:s=1920x1080:r=30,format=bgra",
              "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    filters = ["-vf", "scale=1280:720:flags=bicubic,format=yuv420p"]
    return run_ffmpeg_cmd(args, inputs, filters, CLASS_X264, "ffmpeg-class")


def run_ffmpeg_share(args):
    """The screen-sharing class's job: the 1920x1080 screen grabbed (MIT-SHM),
    scaled bicubic to 1280x720, encoded with the class's settings."""
    inputs = ["-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080", "-i", os.environ["DISPLAY"],
              "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    filters = ["-vf", "scale=1280:720:flags=bicubic,format=yuv420p"]
    return run_ffmpeg_cmd(args, inputs, filters, CLASS_X264, "ffmpeg-share")


def run_ffmpeg_moving(args):
    """The moving class's job: the looping clip decoded, scaled bicubic to
    1280x720 and encoded with the class's settings (its sound as AAC)."""
    inputs = ["-re", "-stream_loop", "-1", "-i", args.clip]
    filters = ["-vf", "scale=1280:720:flags=bicubic,format=yuv420p", "-map", "0:v", "-map", "0:a"]
    return run_ffmpeg_cmd(args, inputs, filters, CLASS_X264, "ffmpeg-moving")


def run_ffmpeg_region(args):
    """The region share's job: the region grabbed (MIT-SHM), scaled bicubic
    to fill 1280x720, encoded with the class's settings."""
    x, y, w, h = REGION
    inputs = ["-f", "x11grab", "-framerate", "30", "-video_size", f"{w}x{h}", "-i", f"{os.environ['DISPLAY']}+{x},{y}",
              "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    filters = ["-vf", "scale=1280:720:flags=bicubic,format=yuv420p"]
    return run_ffmpeg_cmd(args, inputs, filters, CLASS_X264, "ffmpeg-region")


def run_ffmpeg_odd_region(args, region, key):
    """The odd region's job: the region the studio shared grabbed (MIT-SHM),
    scaled bicubic to 1280x720, encoded with the class's settings."""
    x, y, w, h = region
    inputs = ["-f", "x11grab", "-framerate", "30", "-video_size", f"{w}x{h}", "-i", f"{os.environ['DISPLAY']}+{x},{y}",
              "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    filters = ["-vf", "scale=1280:720:flags=bicubic,format=yuv420p"]
    return run_ffmpeg_cmd(args, inputs, filters, CLASS_X264, key)


def run_ffmpeg_moving_layers(args):
    """The teacher's moving class composed by ffmpeg: the clip scaled to
    1280x720, the half-transparent picture, the camera's 640x360 test
    picture and the text over it where the studio's items land (output
    pixels, whole), encoded with the class's settings."""
    graph = (
        "[0:v]scale=1280:720:flags=bicubic[bg];"
        "[1:v]scale=241:136:flags=bicubic,format=rgba[pic];"
        "[2:v]scale=427:240:flags=bicubic[cam];"
        "[bg][pic]overlay=x=996:y=41[a];[a][cam]overlay=x=827:y=460[b];"
        f"[b]drawtext=fontfile={FONT}:text='Zenta bench':fontsize=43:fontcolor=white:borderw=2:x=41:y=38,"
        "format=yuv420p[v]")
    inputs = ["-re", "-stream_loop", "-1", "-i", args.clip,
              "-re", "-loop", "1", "-framerate", "30", "-i", args.half_image,
              "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30"]
    return run_ffmpeg_cmd(args, inputs, ["-filter_complex", graph, "-map", "[v]", "-map", "0:a"], CLASS_X264,
                          "ffmpeg-moving-layers")


def run_ffmpeg_documents(args, page, strokes, key):
    """The documents class composed by ffmpeg: the page scaled to 1280x720
    once and repeated, a 640x360 moving test picture for the camera scaled
    into its corner, the whiteboard's strokes (the picture the studio's side
    drew, with its alpha) scaled once and laid over both on every frame,
    encoded with the class's settings at 30 frames a second."""
    if not strokes or not os.path.exists(strokes):
        print(f"{key}: no strokes' picture from the studio's side of this run", file=sys.stderr, flush=True)
        return None
    graph = (
        "[0:v]scale=1280:720:flags=bicubic,format=yuv420p,loop=loop=-1:size=1:start=0,setpts=N/30/TB[page];"
        "[1:v]scale=1280:720:flags=bicubic,format=rgba,loop=loop=-1:size=1:start=0,setpts=N/30/TB[ink];"
        "[2:v]scale=320:180:flags=bicubic[cam];"
        "[page][cam]overlay=x=920:y=500[a];[a][ink]overlay=x=0:y=0,format=yuv420p[v]")
    # A still picture's stream runs at 25 a second unless told: the page's
    # repeats would then pace the whole graph at 25 new pictures a second.
    inputs = ["-framerate", "30", "-i", page, "-framerate", "30", "-i", strokes,
              "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30,format=bgra",
              "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    return run_ffmpeg_cmd(args, inputs, ["-filter_complex", graph, "-map", "[v]", "-map", "3:a", "-r", "30"],
                          CLASS_X264, key)


# The call's private network: the room server never offers a loopback
# address for media, so the call side runs in a network namespace of its own
# with loopback up and a veth pair carrying the room server's media address
# and the peers' (nothing reaches or leaves the machine's own network).
CALL_SERVER_ADDRESS = "127.0.0.2"
CALL_PEER_ADDRESS = "127.0.0.3"
# The student's picture: 640x360 at 30 frames a second.
STUDENT_SIZE = (640, 360)
# Where the studio puts the student's picture in the new (empty) class, on
# its 1920x1080 canvas, when its side did not say.
STUDENT_PLACE = (1600, 0, 320, 360)
CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000


def enter_private_network():
    """Moves this process (single-threaded: a fresh fork) into a network
    namespace of its own set up for the call; as root directly, otherwise in
    a user namespace of its own where the kernel allows one. None, or why not."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.geteuid(), os.getegid()
    if libc.unshare(CLONE_NEWNET | (0 if uid == 0 else CLONE_NEWUSER)) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno()) + ("" if uid == 0 else " (not root)")
    try:
        if uid != 0:
            for path, text in (("/proc/self/setgroups", "deny"), ("/proc/self/uid_map", f"0 {uid} 1"),
                               ("/proc/self/gid_map", f"0 {gid} 1")):
                with open(path, "w") as f:
                    f.write(text)
        for step in (["link", "set", "lo", "up"], ["link", "add", "zc0", "type", "veth", "peer", "name", "zc1"],
                     ["addr", "add", CALL_SERVER_ADDRESS + "/32", "dev", "zc0"],
                     ["addr", "add", CALL_PEER_ADDRESS + "/32", "dev", "zc1"],
                     ["link", "set", "zc0", "up"], ["link", "set", "zc1", "up"]):
            subprocess.run(["ip", *step], check=True, capture_output=True, text=True)
        for dev in ("all", "default", "lo", "zc0", "zc1"):
            for key, value in (("route_localnet", "1"), ("accept_local", "1"), ("rp_filter", "0")):
                with open(f"/proc/sys/net/ipv4/conf/{dev}/{key}", "w") as f:
                    f.write(value)
        subprocess.run(["ip", "route", "add", CALL_PEER_ADDRESS + "/32", "dev", "zc0"], check=True,
                       capture_output=True, text=True)
        subprocess.run(["ip", "route", "add", CALL_SERVER_ADDRESS + "/32", "dev", "zc1"], check=True,
                       capture_output=True, text=True)
    except subprocess.CalledProcessError as e:
        return f"{' '.join(e.cmd)}: {e.stderr.strip()}"
    except OSError as e:
        return str(e)
    return None


def in_private_network(work):
    """`work()` in a forked process inside the call's private network; its
    value (JSON) comes back here. ("error", why) when the network cannot be
    made, ("ok", value) otherwise."""
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 0
        try:
            problem = enter_private_network()
            answer = ("error", problem) if problem else ("ok", work())
            with os.fdopen(write_end, "w") as out:
                json.dump(answer, out)
        except BaseException as e:  # the child never returns into the caller's loop
            print(f"in the call's private network: {e!r}", file=sys.stderr, flush=True)
            code = 1
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    os.waitpid(pid, 0)
    try:
        return tuple(json.loads(text))
    except ValueError:
        return ("error", "the side in the private network ended without an answer")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class CallStudent:
    """The student of the call: once the teacher is in class 3101's room (the
    platform hands a student's room information out only then), the call
    tests' peer enters it and sends the moving picture and a tone; its lines
    go to a log."""

    def __init__(self, program, frames, web_port, log):
        self.program, self.frames, self.log = program, frames, log
        self.url = f"http://127.0.0.1:{web_port}/call/room?classId=3101&role=student&name=bench"
        self.proc = None
        self.started = 0.0
        self.rate = None  # pictures a second it handed to the call, over its run
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.wait_and_enter, daemon=True)
        self.thread.start()

    def wait_and_enter(self):
        while not self.stopping.wait(0.25):
            try:
                with urllib.request.urlopen(self.url, timeout=5) as answer:
                    room = json.load(answer)["value"]
            except (OSError, ValueError, KeyError):
                continue  # no teacher in the room yet
            env = dict(os.environ, ZENTA_CALL_AUDIO_SINK="fakesink sync=false",
                       ZENTA_CALL_ICE_ADDRESSES=CALL_PEER_ADDRESS)
            with open(self.log, "w") as out:
                self.proc = subprocess.Popen(
                    [self.program, "--server", room["server"], "--room", room["roomID"], "--user", room["userID"],
                     "--token", room["userSig"], "--size", "%dx%d" % STUDENT_SIZE, "--frames", self.frames],
                    stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, env=env, text=True)
            self.started = time.monotonic()
            return

    def stop(self):
        self.stopping.set()
        self.thread.join()
        if not self.proc:
            return
        # It says how many pictures it sent, then leaves the room when told;
        # killed if it hangs.
        ran = time.monotonic() - self.started
        try:
            self.proc.communicate("counts\nleave\n", timeout=10)
        except (subprocess.TimeoutExpired, OSError):
            self.proc.kill()
            self.proc.wait()
        with open(self.log, errors="replace") as f:
            counts = [line.split() for line in f if line.startswith("counts ")]
        if counts and ran > 0:
            self.rate = int(counts[-1][1]) / ran


def make_student_frames(folder):
    """4 s of a moving 640x360 picture (testsrc2) as raw I420 frames, which
    the student sends in a loop."""
    path = os.path.join(folder, "student.yuv")
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30" % STUDENT_SIZE,
                        "-t", "4", "-pix_fmt", "yuv420p", "-f", "rawvideo", path], check=True)
    return path


def run_studio_call(args, frames):
    """The studio live in the call with the student (see studio_bench's
    --call), all in the call's private network: nginx there on the bench's
    port (what it received is moved beside the main nginx's recordings), the
    platform with its room server, the student and the studio."""
    def side():
        work = tempfile.mkdtemp(prefix="zenta-bench-call-")
        nginx = os.path.join(work, "nginx")
        student_log = os.path.join(work, "student.log")
        students = []

        def start_student(web_port, _):
            students.append(CallStudent(args.call_student, frames, web_port, student_log))
            return students[-1]

        started = subprocess.run([os.path.join(ROOT, "scripts", "nginx-rtmp.sh"), "start", nginx, str(args.port)],
                                 capture_output=True, text=True)
        if started.returncode != 0:
            print("nginx in the call's network: " + started.stderr.strip(), file=sys.stderr, flush=True)
            shutil.rmtree(work, ignore_errors=True)
            return None
        try:
            result = run_studio(
                args, ("--call",),
                env_extra={"ZENTA_CALL_ICE_ADDRESSES": CALL_PEER_ADDRESS,
                           "GST_REGISTRY": os.path.join(work, "gstreamer-registry.bin")},
                platform_extra=("--janus-port", str(free_port()), "--janus-interface", CALL_SERVER_ADDRESS,
                                "--janus-dir", os.path.join(work, "janus")),
                beside=start_student)
            if result is None:
                print("--- the student's last lines:\n" + tail(student_log, 15), file=sys.stderr, flush=True)
            elif students and students[-1].rate is not None:
                result["values"]["student_rate"] = f"{students[-1].rate:.1f}"
            return result
        finally:
            subprocess.run([os.path.join(ROOT, "scripts", "nginx-rtmp.sh"), "stop", nginx])
            # What nginx received, where the bench looks for it.
            if args.rec_dir and os.path.isdir(os.path.join(nginx, "rec")):
                for name in os.listdir(os.path.join(nginx, "rec")):
                    shutil.move(os.path.join(nginx, "rec", name), os.path.join(args.rec_dir, name))
            shutil.rmtree(work, ignore_errors=True)

    status, result = in_private_network(side)
    if status != "ok":
        print(f"studio-call: no private network for the call: {result}", file=sys.stderr, flush=True)
        return None
    if result is None:
        return None
    values = result["values"]
    if values.get("call_held") != "yes":
        print(f"studio-call: the call did not hold over the measured seconds (the call page says "
              f"\"{values.get('call_page_state', '?')}\")", file=sys.stderr, flush=True)
        return None
    return result


def private_network_problem():
    """Why the call's private network cannot be made here, or None."""
    status, value = in_private_network(lambda: None)
    return value if status != "ok" else None


def student_rect(side):
    """The student's picture in output pixels (x, y, w, h), from where the
    studio's side put it on its canvas (else where it puts it in a new
    class)."""
    values = (side or {}).get("values", {})
    place = values.get("student_place")
    x, y, w, h = (float(v) for v in place.split(",")) if place else STUDENT_PLACE
    sizes = re.match(r"canvas (\d+)x(\d+), output (\d+)x(\d+)", values.get("video", ""))
    cw, ch, ow, oh = (int(v) for v in sizes.groups()) if sizes else (1920, 1080, 1280, 720)
    sx, sy = ow / cw, oh / ch
    return round(x * sx), round(y * sy), round(w * sx), round(h * sy)


def run_ffmpeg_call(args, rect):
    """The class in the call composed by ffmpeg: the new class's picture
    (black, at the output size), the student's 640x360 moving picture cut to
    the middle band the studio shows (320x360) and scaled into the place the
    studio puts it, encoded with the class's settings."""
    x, y, w, h = rect
    width, height = STUDENT_SIZE
    band = height * 320 // 360
    graph = (f"[1:v]crop={band}:{height}:{(width - band) // 2}:0,scale={w}:{h}:flags=bicubic[student];"
             f"[0:v][student]overlay=x={x}:y={y},format=yuv420p[v]")
    inputs = ["-re", "-f", "lavfi", "-i", "color=c=black:s=1280x720:r=30",
              "-re", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30,format=rgba" % STUDENT_SIZE,
              "-re", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    return run_ffmpeg_cmd(args, inputs, ["-filter_complex", graph, "-map", "[v]", "-map", "2:a"], CLASS_X264,
                          "ffmpeg-call")


def print_call_details(values):
    """The call's own figures of a studio side in the call."""
    print(f"    call: the student's picture at {values['student_place']} of the canvas (x,y,w,h), "
          f"{float(values.get('call_start_s', 0)):.1f} s from the call button to it; held over the measured "
          f"seconds: {values.get('call_held', '?')}; the call page said \"{values.get('call_page_state', '?')}\"; "
          f"the student sent {values.get('student_rate', '?')} pictures a second over its run")


class Stress:
    """`stress-ng --cpu N` beside a side, from before it starts to its end."""

    def __init__(self, cpus):
        self.cpus = cpus

    def __enter__(self):
        self.proc = None
        if self.cpus:
            self.proc = subprocess.Popen(["stress-ng", "--cpu", str(self.cpus)], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            time.sleep(2)  # its workers running before the side starts
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.terminate()  # the one we started
            self.proc.wait()


class MovingRegion:
    """A moving picture where the region frame opens, while a side shares it."""

    def __init__(self, region=REGION):
        self.region = region

    def __enter__(self):
        x, y, w, h = self.region
        env = dict(os.environ, SDL_AUDIODRIVER="dummy")
        self.proc = subprocess.Popen(["ffplay", "-v", "error", "-an", "-noborder", "-left", str(x), "-top", str(y),
                                      "-f", "lavfi", f"testsrc2=size={w}x{h}:rate=30"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)  # mapped before the side starts
        return self

    def __exit__(self, *exc):
        # ffplay can hang in its exit handlers on SIGTERM (seen with Mesa's
        # threads holding a lock): it is only a picture, so killed after.
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def distinct_pictures(path, seconds):
    """Distinct pictures per second over the last `seconds` of a recording:
    a frame that repeats the one before it (only the encoder's noise apart)
    is not counted (mpdecimate)."""
    cmd = ["ffmpeg", "-v", "error", "-sseof", f"-{seconds}", "-i", path, "-vf", "mpdecimate", "-an",
           "-f", "null", "-", "-progress", "pipe:1", "-nostats"]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    frames = [line.split("=", 1)[1] for line in out.splitlines() if line.startswith("frame=")]
    try:
        return int(frames[-1]) / seconds
    except (IndexError, ValueError):
        return None


def median_text(values):
    return f"{statistics.median(values):.3f}" if values else "-"


def print_table(sides, steps):
    rows = [("CPU s per streamed s", "cpu_per_s"), ("peak memory (MB)", "peak_mb"),
            ("frames rendered", "rendered"), ("frames lagged", "lagged"),
            ("frames skipped", "skipped"), ("frames dropped", "dropped"),
            ("start to connected (ms)", "connect_ms"), ("received by nginx", "received"),
            ("distinct pictures/s", "distinct"),
            ("load average at start", "load")]
    width = 24
    shown = [s for s in steps if sides.get(s)]
    if not shown:
        return
    for first in range(0, len(shown), 4):
        group = shown[first:first + 4]
        print(f"{'':26}" + "".join(f"{NAMES[s]:>{width}}" for s in group))
        for label, key in rows:
            cells = []
            for s in group:
                v = sides[s].get(key, "")
                text = f"{v:.3f}" if isinstance(v, float) else str(v)
                cells.append(text if len(text) < width else text[:width - 2] + "..")
            print(f"{label:26}" + "".join(f"{c:>{width}}" for c in cells))
        print()


def prepare_call(args, steps, folder):
    """For the call's sides: the student's program and frames; a machine
    where the call's private network cannot be made leaves the studio's call
    side out (said why). The frames' file, or None."""
    if "studio-call" not in steps:
        return None
    if not args.call_student:
        sys.exit("the studio's call side needs --call-student")
    problem = private_network_problem()
    if problem:
        print(f"studio-call left out: the call needs a private network (root, or user namespaces): {problem}",
              flush=True)
        steps.remove("studio-call")
        return None
    return make_student_frames(folder)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench", required=True)
    p.add_argument("--studio-bench")
    p.add_argument("--bin-dir", help="the runnable tree's bin folder (the studio's working directory)")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--rec-dir", help="nginx's recordings, to tell what it received")
    p.add_argument("--clip", help="the moving class's looping clip")
    p.add_argument("--half-image", help="the teacher's moving class's half-transparent picture")
    p.add_argument("--keep-logs", metavar="DIR", help="copy each studio side's log into DIR")
    p.add_argument("--step-gap", type=int, default=0, metavar="MS",
                   help="the studio's sides wait this long after going live and after each step (recording, "
                        "sharing) before the next, to tell which step lags frames")
    p.add_argument("--page", help="the documents class's slide page (a JPEG)")
    p.add_argument("--white-page", help="the whiteboard's white page (a JPEG), for ffmpeg's side")
    p.add_argument("--call-student", help="the call's student: the call tests' peer (call_peer)")
    p.add_argument("--steps", default=",".join(STEPS), help="comma-separated subset of " + ",".join(STEPS))
    p.add_argument("--stress", type=int, default=0, metavar="N",
                   help="stress-ng --cpu N beside every side, started before it and stopped after it")
    p.add_argument("--load", action="store_true",
                   help="only the loaded step: the class live and recorded beside stress-ng on every core")
    args = p.parse_args()
    steps = [LOAD_STEP] if args.load else [x for x in args.steps.split(",") if x]
    unknown = [x for x in steps if x not in STEPS + (LOAD_STEP,)]
    if unknown:
        p.error("unknown steps: " + ",".join(unknown))
    if any(s.startswith("studio") for s in steps) and not (args.studio_bench and args.bin_dir):
        p.error("the studio steps need --studio-bench and --bin-dir")
    if any("-moving" in s for s in steps) and not args.clip:
        p.error("the moving class's steps need --clip")
    if any(s in ("studio-moving-teacher", "ffmpeg-moving-layers") for s in steps) and not args.half_image:
        p.error("the teacher's moving class needs --half-image")
    if any(s.endswith(("-documents", "-whiteboard")) for s in steps) and not (args.page and args.white_page):
        p.error("the documents class needs --page and --white-page")
    strokes_dir = tempfile.mkdtemp(prefix="zenta-bench-strokes-")
    student_frames = prepare_call(args, steps, strokes_dir)

    print(f"Streaming {args.seconds} s per side to nginx on 127.0.0.1:{args.port}, {args.runs} run(s).\n"
          "  ours/ffmpeg: a moving 1280x720 30 fps scene, x264 veryfast CBR 2500 kb/s, keyframe 2 s, AAC 160 kb/s.\n"
          "  studio/ffmpeg (class job): the studio's new class (1920x1080 canvas, 1280x720 output, bicubic, 30 fps,\n"
          "  x264 veryfast CBR 600 kb/s baseline zerolatency, keyframe 2 s, AAC 160 kb/s); the studio's steps are\n"
          "  measured from 2 s after going live (and after the recording and monitor preview opened).", flush=True)
    if args.stress:
        print(f"  stress-ng --cpu {args.stress} runs beside every side.", flush=True)
    runners = {
        "ours": lambda: run_ours(args),
        "ours-cpu": lambda: run_ours(args, cpu_conversion=True),
        "ffmpeg": lambda: run_ffmpeg(args),
        "studio": lambda: run_studio(args),
        "studio-record": lambda: run_studio(args, ("--record", "--monitor-preview")),
        "ffmpeg-class": lambda: run_ffmpeg_class(args),
        "studio-share": lambda: run_studio(args, ("--share-screen",)),
        "ffmpeg-share": lambda: run_ffmpeg_share(args),
        LOAD_STEP: lambda: run_studio(args, ("--record", "--monitor-preview"), load=True),
        "studio-moving": lambda: run_studio(args, ("--moving-class", args.clip, "--image", args.image, "--record",
                                                   "--monitor-preview")),
        "ffmpeg-moving": lambda: run_ffmpeg_moving(args),
        "studio-region": lambda: run_studio(args, ("--share-region",)),
        "ffmpeg-region": lambda: run_ffmpeg_region(args),
        "studio-moving-tilted": lambda: run_studio(args, ("--moving-class", args.clip, "--image", args.image,
                                                          "--tilt-picture", "--record", "--monitor-preview")),
        # The display at Xvfb's 100 dpi (the studio's scale 1.041), and at
        # 96 (scale 1).
        "studio-region-odd": lambda: run_studio(args, ("--share-region", "--region", odd_region_arg)),
        "ffmpeg-region-odd": lambda: run_ffmpeg_odd_region(args, shared_region("studio-region-odd"),
                                                           "ffmpeg-region-odd"),
        "studio-region-odd-1.0": lambda: run_studio(args, ("--share-region", "--region", odd_region_arg),
                                                    env_extra={"QT_FONT_DPI": "96"}),
        "ffmpeg-region-odd-1.0": lambda: run_ffmpeg_odd_region(args, shared_region("studio-region-odd-1.0"),
                                                               "ffmpeg-region-odd-1.0"),
        "studio-moving-teacher": lambda: run_studio(args, ("--moving-class", args.clip, "--image", args.half_image,
                                                           "--teacher-places", "--record", "--monitor-preview")),
        "ffmpeg-moving-layers": lambda: run_ffmpeg_moving_layers(args),
        # The studio's side saves the strokes it drew; ffmpeg's side lays
        # that picture over its page.
        "studio-documents": lambda: run_studio(args, ("--documents", args.page, "--strokes",
                                                      os.path.join(strokes_dir, "documents.png"), "--record",
                                                      "--monitor-preview")),
        "ffmpeg-documents": lambda: run_ffmpeg_documents(args, args.page, os.path.join(strokes_dir, "documents.png"),
                                                         "ffmpeg-documents"),
        "studio-whiteboard": lambda: run_studio(args, ("--documents", args.page, "--whiteboard", "--strokes",
                                                       os.path.join(strokes_dir, "whiteboard.png"), "--record",
                                                       "--monitor-preview")),
        "ffmpeg-whiteboard": lambda: run_ffmpeg_documents(args, args.white_page,
                                                          os.path.join(strokes_dir, "whiteboard.png"),
                                                          "ffmpeg-whiteboard"),
        "studio-call": lambda: run_studio_call(args, student_frames),
        "ffmpeg-call": lambda: run_ffmpeg_call(args, student_rect(current.get("studio-call"))),
    }
    odd_region_arg = ",".join(str(v) for v in ODD_REGION)
    current = {}

    def shared_region(step):
        """The inside the studio's side shared in this run (else the one asked)."""
        side = current.get(step)
        text = side["values"].get("region") if side and "values" in side else None
        return tuple(int(v) for v in text.split(",")) if text else ODD_REGION
    runs = []
    failed = []
    for run in range(1, args.runs + 1):
        sides = {}
        current.clear()
        for step in steps:
            print(f"  run {run}: {NAMES[step]} (load {load_average()}) ...", flush=True)
            before = recordings(args)
            with Stress(args.stress):
                if step.endswith("-region"):
                    with MovingRegion():
                        sides[step] = runners[step]()
                elif "-region-odd" in step:
                    with MovingRegion(ODD_REGION):
                        sides[step] = runners[step]()
                else:
                    sides[step] = runners[step]()
            current[step] = sides[step]
            if sides[step] is None:
                failed.append(f"{step} (run {run})")
                continue
            new = recordings(args) - before
            if step == LOAD_STEP:
                # What nginx received against the time the class was live.
                wall = float(sides[step]["values"].get("live_wall_seconds", 0))
                checks = sides[step]["load_checks"]
                checks.insert(0, ("nginx's copy", *timing_check(next(iter(new)), wall)) if len(new) == 1
                              else ("nginx's copy", False, f"{len(new)} recordings"))
                for what, ok, text in checks:
                    print(f"    {what}: {text} -> {'ok' if ok else 'FAILED'}", flush=True)
                    if not ok:
                        failed.append(f"{step} {what} (run {run})")
            if step in MOVING and len(new) == 1:
                rate = distinct_pictures(next(iter(new)), args.seconds)
                sides[step]["distinct"] = "?" if rate is None else f"{rate:.1f} (of 30)"
            sides[step]["received"] = received(new)
        runs.append(sides)
        print(f"\nRun {run}:")
        print_table(sides, steps)
        for a, b, target in RATIOS:
            if sides.get(a) and sides.get(b) and sides[b]["cpu_per_s"]:
                print(f"  CPU ratio {NAMES[a]} / {NAMES[b]}: {sides[a]['cpu_per_s'] / sides[b]['cpu_per_s']:.2f}"
                      f" (target at most {target})")
        for step in steps:
            side = sides.get(step)
            if not side or "values" not in side or not step.startswith("studio"):
                continue
            v = side["values"]
            print(f"  {NAMES[step]}: scene {v['scene']}; {v['video']}; {v['video_encoder']}; {v['audio_encoder']}")
            print(f"    {v.get('renderer', '')}; recording {v.get('recording', '?')}"
                  + (f" ({side['recorded']})" if side.get("recorded") else "")
                  + f"; monitor preview {v.get('monitor_preview', '?')}; class window {v.get('class_window', '?')}")
            print(f"    sign-in to class window {float(v['login_to_class_window_s']):.1f} s; web engine processes "
                  f"({v['helper_processes']}, not in the figures): {float(v['helper_cpu_per_streamed_second']):.3f} "
                  f"CPU s per s, {float(v['helper_peak_rss_mb']):.0f} MB")
            if v.get("student_place"):
                print_call_details(v)
            if v.get("region"):
                print(f"    region shared (device pixels x,y,w,h): {v['region']}; display scale {v.get('display_scale')}")
            if v.get("frames_lagged_by_second"):
                print("    lagged frames by streamed second (second:frames): " + v["frames_lagged_by_second"])
            if "frames_lagged_from_live" in v:
                print(f"    lagged frames from the click on the stream button to the end: "
                      f"{v['frames_lagged_from_live']} ({v.get('lag_timeline', '')}; the click at "
                      f"{int(v.get('click_monotonic_ns', 0)) / 1e9:.3f} s of CLOCK_MONOTONIC)")
            if v.get("stopped_early") == "1":
                print("    the stream stopped before the time was up")
        for step in steps:
            side = sides.get(step)
            if side and side.get("threads"):
                print(f"  CPU by thread, {NAMES[step]} (whole seconds over the run; llvmpipe is libobs's "
                      "software rendering):")
                for line in side["threads"]:
                    print("    " + line)
        print(flush=True)

    if args.runs > 1:
        print(f"Summary over {args.runs} runs (CPU s per streamed s, each run; lagged/skipped/dropped frames):")
        for step in steps:
            cpus = [r[step]["cpu_per_s"] for r in runs if r.get(step)]
            frames = ["/".join(str(r[step][k]).split(" ")[0] for k in ("lagged", "skipped", "dropped"))
                      for r in runs if r.get(step)]
            from_live = [r[step]["values"].get("frames_lagged_from_live", "?") for r in runs
                         if r.get(step) and "values" in r[step]]
            loads = [r[step]["load"].split(" ")[0] for r in runs if r.get(step)]
            distinct = [r[step].get("distinct", "?").split(" ")[0] for r in runs if r.get(step)]
            print(f"  {NAMES[step]:24} " + ", ".join(f"{c:.3f}" for c in cpus) + f"  (median {median_text(cpus)});"
                  f" frames {', '.join(frames)}; load {', '.join(loads)}"
                  + (f"; lagged from going live {', '.join(from_live)}" if from_live else "")
                  + (f"; distinct pictures/s {', '.join(distinct)}" if step in MOVING else ""))
        for a, b, target in RATIOS:
            ratios = [r[a]["cpu_per_s"] / r[b]["cpu_per_s"] for r in runs if r.get(a) and r.get(b) and r[b]["cpu_per_s"]]
            if ratios:
                print(f"  ratio {NAMES[a]} / {NAMES[b]}: " + ", ".join(f"{x:.2f}" for x in ratios) +
                      f" (median {statistics.median(ratios):.2f}, target at most {target})")
    shutil.rmtree(strokes_dir, ignore_errors=True)
    if failed:
        sys.exit("failed: " + ", ".join(failed))


if __name__ == "__main__":
    main()
