#!/usr/bin/env python3
"""The call side of the local platform: a Janus room server of our own.

It writes Janus's configuration into a folder of ours (HTTP on 127.0.0.1
only, no admin interface, only the VideoRoom plugin and the HTTP transport,
string room ids, one room per class, signed tokens) and runs Janus with it.
Room tokens are Janus's signed tokens: "EXPIRY,janus,janus.plugin.videoroom:"
followed by the base64 HMAC-SHA1 of the part before the colon, keyed with the
run's secret; Janus checks them.

As a module of server.py it adds:
  --janus-port N    run Janus with HTTP on 127.0.0.1:N (0: no room server)
  --janus-dir DIR   its configuration folder (default: a temporary one)
  --janus-interface ADDR  the address Janus offers for media (default: its choice)
  GET /call/room?classId=N&role=teacher|student   the room information
  GET /call/student    the student's page; /call/janus.js, /call/adapter.js
As a command:
  call_service.py janus --dir DIR --port N --secret-file F [--interface A] [--rooms class-1,...]
      writes the configuration and replaces itself with Janus
  call_service.py token --secret-file F [--valid SECONDS]
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"
JS_DIR = "/usr/share/javascript"
PLUGIN = "janus.plugin.videoroom"
HERE = os.path.dirname(os.path.abspath(__file__))


def janus_lib_dir():
    for d in (JANUS_LIB, "/usr/lib/janus"):
        if os.path.isdir(os.path.join(d, "plugins")):
            return d
    return JANUS_LIB


def make_token(secret, valid_seconds=6 * 3600):
    """A signed token that Janus accepts for the VideoRoom plugin."""
    expiry = int(time.time()) + valid_seconds
    data = "%d,janus,%s" % (expiry, PLUGIN)
    sig = base64.b64encode(hmac.new(secret.encode(), data.encode(), hashlib.sha1).digest()).decode()
    return data + ":" + sig


def room_name(class_id):
    return "class-%d" % class_id


def _quote(text):
    return '"%s"' % str(text).replace("\\", "\\\\").replace('"', '\\"')


def write_config(folder, port, secret, rooms, interface=None, cors_origin=None):
    """Writes janus.jcfg and the two module files into folder."""
    lib = janus_lib_dir()
    os.makedirs(folder, exist_ok=True)
    for sub, name in (("plugins", "libjanus_videoroom.so"), ("transports", "libjanus_http.so")):
        d = os.path.join(folder, sub)
        os.makedirs(d, exist_ok=True)
        link = os.path.join(d, name)
        if not os.path.lexists(link):
            os.symlink(os.path.join(lib, sub, name), link)
    for sub in ("events", "loggers"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    general = [
        "configs_folder = %s" % _quote(folder),
        "plugins_folder = %s" % _quote(os.path.join(folder, "plugins")),
        "transports_folder = %s" % _quote(os.path.join(folder, "transports")),
        "events_folder = %s" % _quote(os.path.join(folder, "events")),
        "loggers_folder = %s" % _quote(os.path.join(folder, "loggers")),
        "log_to_stdout = true",
        "debug_level = 4",
        "debug_colors = false",
        "token_auth = true",
        "token_auth_secret = %s" % _quote(secret),
        # A peer that vanished is dropped after 10 s; peers send keepalives every 4 s.
        "session_timeout = 10",
        "reclaim_session_timeout = 0",
    ]
    nat = ["full_trickle = false", "ice_lite = false", "ice_tcp = false", "nice_debug = false"]
    if interface:
        general.append("interface = %s" % _quote(interface))
        nat.append("ice_enforce_list = %s" % _quote(interface))
    with open(os.path.join(folder, "janus.jcfg"), "w") as f:
        f.write("general: {\n\t%s\n}\n" % "\n\t".join(general))
        f.write("certificates: {\n}\n")
        f.write('media: {\n\trtp_port_range = "20000-39999"\n}\n')
        f.write("nat: {\n\t%s\n}\n" % "\n\t".join(nat))
        f.write("plugins: {\n}\ntransports: {\n}\nloggers: {\n}\n")
        f.write("events: {\n\tbroadcast = false\n}\n")
    with open(os.path.join(folder, "janus.transport.http.jcfg"), "w") as f:
        f.write("general: {\n\tjson = \"compact\"\n\tbase_path = \"/janus\"\n\thttp = true\n"
                "\tport = %d\n\tip = \"127.0.0.1\"\n\thttps = false\n}\n" % port)
        f.write("admin: {\n\tadmin_http = false\n\tadmin_https = false\n}\n")
        if cors_origin:
            f.write("cors: {\n\tallow_origin = %s\n}\n" % _quote(cors_origin))
        else:
            f.write("cors: {\n}\n")
    with open(os.path.join(folder, "janus.plugin.videoroom.jcfg"), "w") as f:
        # Rooms are made here only; nobody may create or change one through the API.
        f.write("general: {\n\tstring_ids = true\n\tadmin_key = %s\n\tlock_rtp_forward = true\n}\n"
                % _quote(secrets.token_hex(16)))
        for room in rooms:
            f.write("room-%s: {\n\tdescription = %s\n\tpublishers = 4\n\tbitrate = 1200000\n"
                    "\tfir_freq = 10\n\taudiocodec = \"opus\"\n\tvideocodec = \"vp8\"\n"
                    "\tnotify_joining = true\n\trecord = false\n}\n" % (room, _quote(room)))


def wait_for_janus(port, timeout=60.0, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/janus/info" % port, timeout=1) as r:
                if r.status == 200:
                    return True
        except OSError:
            time.sleep(0.05)
    return False


# ---- as a module of server.py ------------------------------------------------

_state = {"secret": None, "port": 0, "proc": None, "dir": None, "temp": None, "platform": None}


def add_arguments(parser):
    parser.add_argument("--janus-port", type=int, default=0,
                        help="run the room server (Janus) with HTTP on 127.0.0.1:N (0: none)")
    parser.add_argument("--janus-dir", default=None, help="the room server's configuration folder")
    parser.add_argument("--janus-interface", default=None,
                        help="the address the room server offers for media (default: its own choice)")


def class_ids(platform):
    return [c["id"] for c in platform.demo()["classes"]]


def configure(args, platform):
    _state["platform"] = platform
    if not args.janus_port:
        return
    _state["secret"] = secrets.token_urlsafe(24)
    folder = args.janus_dir
    if not folder:
        folder = tempfile.mkdtemp(prefix="zenta-janus-")
        _state["temp"] = folder
    folder = os.path.abspath(folder)
    _state["dir"] = folder
    write_config(folder, args.janus_port, _state["secret"], [room_name(i) for i in class_ids(platform)],
                 args.janus_interface, "http://127.0.0.1:%d" % platform.port)
    log = open(os.path.join(folder, "janus.log"), "w")
    try:
        proc = subprocess.Popen(["janus", "-F", folder, "-C", os.path.join(folder, "janus.jcfg")],
                                stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
    except OSError as e:
        # The platform still serves everything else; the call page says why it cannot start.
        print("the room server cannot start: %s" % e, file=sys.stderr, flush=True)
        _state["secret"] = None
        return
    _state["proc"] = proc
    _state["port"] = args.janus_port
    if not wait_for_janus(args.janus_port, proc=proc):
        print("the room server did not start; see %s" % os.path.join(folder, "janus.log"),
              file=sys.stderr, flush=True)
        _state["secret"] = None
    else:
        print("room server on 127.0.0.1:%d" % args.janus_port, file=sys.stderr, flush=True)
    threading.Thread(target=_stop_with_platform, args=(platform,), daemon=True).start()


def _die_with_parent():
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _stop_with_platform(platform):
    platform.stop_event.wait()
    stop()


def stop():
    proc = _state.get("proc")
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
    if _state.get("temp"):
        shutil.rmtree(_state["temp"], ignore_errors=True)
        _state["temp"] = None


def room_info(class_id, role, user_id):
    """What the video-call page hands over, or None without a room server."""
    if not _state["secret"]:
        return None
    return {"sdkAppID": str(_state["port"]), "roomID": room_name(class_id),
            "userID": "%s_%s" % (role, user_id), "userSig": make_token(_state["secret"]),
            "server": "http://127.0.0.1:%d/janus" % _state["port"]}


STUDENT_PAGE = os.path.join(HERE, "web", "student.html")
JS_FILES = {"janus.js": os.path.join(JS_DIR, "janus-gateway", "janus.js"),
            "adapter.js": os.path.join(JS_DIR, "webrtc-adapter", "adapter.js"),
            "student.js": os.path.join(HERE, "web", "student.js")}


def handle(handler, method, path, query, body):
    if not path.startswith("/call/") or method not in ("GET", "HEAD"):
        return False
    name = path[len("/call/"):]
    if name == "room":
        params = {k: v[0] for k, v in getattr(handler, "query_params", {}).items() if v}
        platform = _state["platform"]
        try:
            class_id = int(params.get("classId", ""))
        except ValueError:
            handler.send_json(400, {"code": 400, "msg": "classId must be an integer"})
            return True
        role = params.get("role", "teacher")
        if role not in ("teacher", "student"):
            handler.send_json(400, {"code": 400, "msg": "role must be teacher or student"})
            return True
        if platform is None or class_id not in class_ids(platform):
            handler.send_json(404, {"code": 404, "msg": "no such class"})
            return True
        if role == "teacher":
            user = str(platform.demo()["teacher"]["userId"])
        else:
            user = params.get("name", "") or secrets.token_hex(3)
            if not user.replace("_", "").isalnum() or len(user) > 32:
                handler.send_json(400, {"code": 400, "msg": "name: letters and digits only"})
                return True
        info = room_info(class_id, role, user)
        if info is None:
            handler.send_json(503, {"code": 503, "msg": "连麦服务未启动"})
            return True
        handler.send_json(200, {"code": 0, "msg": "ok", "value": info})
        return True
    if name == "student":
        with open(STUDENT_PAGE, "rb") as f:
            handler.send_bytes(200, f.read(), "text/html; charset=utf-8")
        return True
    if name in JS_FILES:
        file = JS_FILES[name]
        if not os.path.isfile(file):
            handler.send_json(404, {"code": 404, "msg": "%s is not installed" % name})
            return True
        with open(file, "rb") as f:
            handler.send_bytes(200, f.read(), "application/javascript; charset=utf-8")
        return True
    return False


# ---- as a command ----------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    j = sub.add_parser("janus", help="write the configuration and run Janus")
    j.add_argument("--dir", required=True)
    j.add_argument("--port", type=int, required=True)
    j.add_argument("--secret-file", required=True)
    j.add_argument("--interface", default=None)
    j.add_argument("--rooms", default="class-3101,class-3102,class-3201")
    t = sub.add_parser("token", help="print a room token")
    t.add_argument("--secret-file", required=True)
    t.add_argument("--valid", type=int, default=6 * 3600)
    args = parser.parse_args(argv)
    with open(args.secret_file) as f:
        secret = f.read().strip()
    if args.command == "token":
        print(make_token(secret, args.valid))
        return 0
    folder = os.path.abspath(args.dir)
    write_config(folder, args.port, secret, [r for r in args.rooms.split(",") if r], args.interface)
    sys.stdout.flush()
    os.execvp("janus", ["janus", "-F", folder, "-C", os.path.join(folder, "janus.jcfg")])


if __name__ == "__main__":
    sys.exit(main())
