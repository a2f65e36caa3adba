#!/usr/bin/env python3
"""The local teaching platform: the service endpoints and the teacher pages
that vexa runs against out of the box and that the tests drive.

Standard library only. Binds to 127.0.0.1. The first line on stdout is
"listening on 127.0.0.1:PORT".

Test hooks:
  POST /__control  JSON object of switches to change (see SWITCHES)
  GET  /__state    the current switches and the demo data
  GET  /__pagelog  pages report events here; the request log keeps them
Every request except /__control and /__state is appended to
LOGDIR/requests.log as "METHOD /path?query"; every body posted to
/log/update is appended to LOGDIR/reports.log as one compact JSON line.

Requests this file does not handle go to update_service.handle(handler,
method, path, query, body) when that module imports (path without query,
query the raw query text, body bytes); it returns True when it answered.
"""

import argparse
import hashlib
import hmac
import http.cookies
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
WEB_DIR = os.path.join(HERE, "web")
DOCS_DIR = os.path.join(HERE, "docs")
MAX_BODY = 16 * 1024 * 1024

sys.path.insert(0, HERE)
try:
    import update_service  # owned by the updater side; optional
except ImportError:
    update_service = None
except Exception:  # a broken module must not take the platform down
    traceback.print_exc()
    update_service = None
try:
    import call_service  # the room server of the video call; optional
except ImportError:
    call_service = None
except Exception:
    traceback.print_exc()
    call_service = None

# The demo teacher and classes. Times are the scheduled starts in seconds
# since 1970 (19:00 and later, Beijing time).
DEMO = {
    "teacher": {"userId": 10086, "jiGouId": 2001, "name": "王老师",
                "account": "teacher01", "school": "晨光教育"},
    "schools": [
        {"jiGouId": 2001, "name": "晨光教育"},
        {"jiGouId": 2002, "name": "启航学堂"},
    ],
    "classes": [
        {"id": 3101, "name": "初二数学·一次函数", "time": 1797332400, "openClass": False},
        {"id": 3102, "name": "初二物理·浮力", "time": 1797420600, "openClass": False},
        {"id": 3201, "name": "公开课：高效记忆法", "time": 1797595200, "openClass": True},
    ],
}

# Course documents: "pages" is what the library page announces, "dir" the
# folder under docs/ whose N.jpg files are served. 103 announces more pages
# than it has, so its download fails part way.
DOCUMENTS = [
    {"id": 101, "name": "第一章 一次函数.pptx", "format": "pptx", "file": "chapter1.pptx",
     "pages": 3, "dir": "101", "c_time": 1797000000},
    {"id": 102, "name": "浮力实验讲义.pdf", "format": "pdf", "file": "buoyancy.pdf",
     "pages": 12, "dir": "102", "c_time": 1797100000},
    {"id": 103, "name": "残缺讲义.pdf", "format": "pdf", "file": "broken.pdf",
     "pages": 5, "dir": "101", "c_time": 1797200000},
]

MODES = ("ok", "stall", "broken", "malformed")
# pushUrl also: "srt", a well-formed address of a protocol other than rtmp.
PUSH_MODES = MODES + ("srt",)
SESSION_COOKIE = "zt_session"
INT_RE = re.compile(r"^-?[0-9]{1,18}$")


def project_version():
    """ZENTA_VERSION from the project's CMake file, or None."""
    try:
        with open(os.path.join(HERE, "..", "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r'set\(\s*ZENTA_VERSION\s+"([^"]+)"\s*\)', f.read())
            return m.group(1) if m else None
    except OSError:
        return None


def _bool(v):
    if not isinstance(v, bool):
        raise ValueError("expected true or false")
    return v


def _mode(v):
    if v not in MODES:
        raise ValueError("expected one of " + ", ".join(MODES))
    return v


def _push_mode(v):
    if v not in PUSH_MODES:
        raise ValueError("expected one of " + ", ".join(PUSH_MODES))
    return v


def _string(v):
    if not isinstance(v, str):
        raise ValueError("expected a string")
    return v


FAULT_KINDS = ("missing", "notImage", "stall")


def _document_fault(v):
    """null, or {"id": document id, "page": page number, "kind": one of FAULT_KINDS}."""
    if v is None:
        return None
    if not isinstance(v, dict) or set(v) != {"id", "page", "kind"}:
        raise ValueError('expected null or {"id", "page", "kind"}')
    if not all(isinstance(v[k], int) and not isinstance(v[k], bool) for k in ("id", "page")):
        raise ValueError("id and page must be integers")
    if v["kind"] not in FAULT_KINDS:
        raise ValueError("kind must be one of " + ", ".join(FAULT_KINDS))
    return dict(v)


# name -> validator; latestVersion takes any JSON value so that tests can
# also serve a number or null.
SWITCHES = {
    "latestVersion": lambda v: v,
    "latestDescription": _string,
    "updateInfo": _mode,
    "pushUrl": _push_mode,
    "auto": _bool,            # sign-in page makes its bridge calls by itself
    "autoDocument": _bool,    # library page applies its first document
    "autoRoom": _bool,        # call page hands over the room information
    "autoDeviceCheck": _bool, # device check page reports completion
    "documentFault": _document_fault,  # one page of one document fails
    "signedAddresses": _bool,  # document addresses carry a password and a signature
}

# What signed addresses carry, for tests that look for them where they must
# not be (a log, a dialog).
SIGNED_USER = "zentadoc"
SIGNED_PASSWORD = "Pw-d0c-7731"
SIGNED_SIGNATURE = "Sig-5f3c9e1a7d"


class Platform:
    """State shared by the handler threads."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.rtmp_port = args.rtmp_port
        self.log_dir = os.path.abspath(args.log_dir) if args.log_dir else None
        if self.log_dir:
            os.makedirs(self.log_dir, exist_ok=True)
        self.port = 0
        self.stop_event = threading.Event()
        self.secret = secrets.token_bytes(16)  # signs the demo auth values of this run
        self.sessions = set()  # sign-ins of this run (cookie values)
        self.switches = {
            "latestVersion": args.latest_version,
            "latestDescription": "修复了已知问题，提升了稳定性。",
            "updateInfo": "ok",
            "pushUrl": "ok",
            "auto": bool(args.auto),
            "autoDocument": False,
            "autoRoom": False,
            "autoDeviceCheck": False,
            "documentFault": None,
            "signedAddresses": False,
        }

    def switch(self, name):
        with self.lock:
            return self.switches[name]

    def state(self):
        with self.lock:
            s = dict(self.switches)
        s["platform"] = "zenta-local"
        s["pid"] = os.getpid()
        s["rtmpPort"] = self.rtmp_port
        s["demo"] = self.demo(with_documents=True)
        if update_service is not None and hasattr(update_service, "state"):
            try:
                s["update"] = update_service.state()
            except Exception:
                traceback.print_exc()
        return s

    def control(self, changes):
        """Applies a JSON object of switches; raises ValueError on bad input.
        Nothing changes unless every entry is valid."""
        if not isinstance(changes, dict):
            raise ValueError("expected a JSON object")
        accepted = {}
        delegated = {}
        for name, value in changes.items():
            if name in SWITCHES:
                try:
                    accepted[name] = SWITCHES[name](value)
                except ValueError as e:
                    raise ValueError("%s: %s" % (name, e))
            elif update_service is not None and hasattr(update_service, "control"):
                delegated[name] = value
            else:
                raise ValueError("unknown switch: %s" % name)
        for name, value in delegated.items():
            if not update_service.control(name, value):
                raise ValueError("unknown switch: %s" % name)
        with self.lock:
            self.switches.update(accepted)

    def append_log(self, filename, line):
        """Appends one line to a file in the log folder (nothing without one)."""
        if not self.log_dir:
            return
        line = line.replace("\r", " ").replace("\n", " ")
        with self.lock:
            with open(os.path.join(self.log_dir, filename), "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def base(self):
        return "http://127.0.0.1:%d/" % self.port

    def document_url(self, doc):
        if self.switch("signedAddresses"):
            return "http://%s:%s@127.0.0.1:%d/docs/%d/%s?expires=1797000000&sign=%s" % (
                SIGNED_USER, SIGNED_PASSWORD, self.port, doc["id"], doc["file"], SIGNED_SIGNATURE)
        return "%sdocs/%d/%s" % (self.base(), doc["id"], doc["file"])

    def demo(self, with_documents=False):
        d = json.loads(json.dumps(DEMO))
        if with_documents:
            d["documents"] = [{"id": doc["id"], "name": doc["name"], "format": doc["format"],
                               "url": self.document_url(doc), "pages": doc["pages"],
                               "c_time": doc["c_time"]} for doc in DOCUMENTS]
        return d

    def push_url(self, uid, class_id):
        key = "class%d" % class_id
        expires = int(time.time()) + 24 * 3600
        sign = hashlib.sha256(self.secret + ("%s:%d:%d" % (key, uid, expires)).encode()).hexdigest()[:16]
        return "rtmp://127.0.0.1:%d/live/%s?uid=%d&expires=%d&sign=%s" % (
            self.rtmp_port, key, uid, expires, sign)

    def room_sig(self, text):
        return hashlib.sha256(self.secret + text.encode()).hexdigest()

    def sign_in(self, account, password):
        """A new sign-in's cookie value for the demo teacher, or None."""
        teacher = DEMO["teacher"]
        ok = hmac.compare_digest(str(account).encode(), teacher["account"].encode()) & \
            hmac.compare_digest(str(password).encode(), self.args.teacher_password.encode())
        if not ok:
            return None
        session = secrets.token_urlsafe(24)
        with self.lock:
            self.sessions.add(session)
        return session

    def signed_in(self, handler):
        """Whether the request comes with the cookie of a sign-in of this run."""
        cookies = http.cookies.SimpleCookie()
        try:
            cookies.load(handler.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            return False
        morsel = cookies.get(SESSION_COOKIE)
        with self.lock:
            return morsel is not None and morsel.value in self.sessions


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZentaLocal/1"
    sys_version = ""
    # Headers and body go out in separate writes: with Nagle's algorithm the
    # body of every answer on a kept-alive connection would wait for the
    # client's delayed acknowledgement (about 40 ms).
    disable_nagle_algorithm = True

    platform = None  # set on the class by main()

    # quiet: the request log is ours
    def log_message(self, fmt, *args):
        pass

    # ---- answering helpers (also used by update_service) ----
    def send_bytes(self, code, body, content_type="application/octet-stream", headers=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_text(self, code, text):
        self.send_bytes(code, (text + "\n").encode("utf-8"), "text/plain; charset=utf-8")

    def send_json(self, code, obj):
        self.send_bytes(code, json.dumps(obj, ensure_ascii=False).encode("utf-8"),
                        "application/json; charset=utf-8")

    def stall(self):
        """Keeps the connection open without an answer until the server stops."""
        self.close_connection = True
        self.platform.stop_event.wait()

    def break_connection(self):
        """Closes the connection without any answer."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- request entry ----
    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            if self.headers.get("Transfer-Encoding"):
                raise BadRequest(411, "chunked bodies are not supported")
            return b""
        if not INT_RE.match(length.strip()) or int(length) < 0:
            raise BadRequest(400, "bad Content-Length")
        n = int(length)
        if n > MAX_BODY:
            raise BadRequest(413, "body too large")
        return self.rfile.read(n)

    def dispatch(self):
        p = self.platform
        raw = self.path
        path, _, query = raw.partition("?")
        if not path.startswith("/"):
            path = "/" + path
        if path not in ("/__control", "/__state"):
            p.append_log("requests.log", "%s %s" % (self.command, raw))
        try:
            body = self.read_body()
            self.query_params = urllib.parse.parse_qs(query, keep_blank_values=True)
            if not self.route(path, query, body):
                handled = False
                if update_service is not None:
                    handled = update_service.handle(self, self.command, path, query, body)
                if not handled and call_service is not None:
                    handled = call_service.handle(self, self.command, path, query, body)
                if not handled:
                    self.send_text(404, "not found: %s" % path)
        except BadRequest as e:
            self.close_connection = True
            try:
                self.send_text(e.code, e.text)
            except OSError:
                pass
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:
            traceback.print_exc()
            self.close_connection = True
            try:
                self.send_text(500, "internal error")
            except OSError:
                pass

    def route(self, path, query, body):
        m = self.command
        if path in ("/", "/index.html") and m in ("GET", "HEAD"):
            self.serve_index()
        elif path == "/help" and m in ("GET", "HEAD"):
            self.serve_help()
        elif path.startswith("/static/") and m in ("GET", "HEAD"):
            self.serve_static(path[len("/static/"):])
        elif path == "/pcClient/updateInfo" and m in ("GET", "HEAD"):
            self.update_info()
        elif path == "/log/update" and m == "POST":
            self.machine_report(body)
        elif path == "/login" and m == "POST":
            self.login(body)
        elif path in ("/getRoomMsg", "/getOpenClassMsg") and m in ("GET", "HEAD"):
            self.push_address(path == "/getOpenClassMsg")
        elif path.startswith("/docs/") and m in ("GET", "HEAD"):
            self.document_page(path)
        elif path == "/__pagelog":
            self.send_bytes(204, b"", "text/plain")
        elif path == "/__state" and m == "GET":
            self.send_json(200, self.platform.state())
        elif path == "/__control" and m == "POST":
            self.control(body)
        elif path in ("/favicon.ico",):
            self.send_bytes(204, b"", "image/x-icon")
        else:
            return False
        return True

    # ---- service endpoints ----
    def update_info(self):
        mode = self.platform.switch("updateInfo")
        if mode == "stall":
            return self.stall()
        if mode == "broken":
            return self.break_connection()
        if mode == "malformed":
            return self.send_bytes(200, "<html>服务维护中</html>".encode("utf-8"),
                                   "text/html; charset=utf-8")
        self.send_json(200, {"latestVersion": self.platform.switch("latestVersion"),
                             "latestDescription": self.platform.switch("latestDescription")})

    def machine_report(self, body):
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise BadRequest(400, "the report must be a JSON document")
        self.platform.append_log("reports.log",
                                 json.dumps(doc, ensure_ascii=False, separators=(",", ":")))
        self.send_json(200, {"code": 0, "msg": "ok"})

    def login(self, body):
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise BadRequest(400, "expected a JSON object")
        if not isinstance(doc, dict):
            raise BadRequest(400, "expected a JSON object")
        session = self.platform.sign_in(doc.get("account", ""), doc.get("password", ""))
        if session is None:
            return self.send_json(401, {"code": 401, "msg": "账号或密码错误"})
        cookie = "%s=%s; Path=/; HttpOnly; SameSite=Strict" % (SESSION_COOKIE, session)
        self.send_bytes(200, json.dumps({"code": 0, "msg": "ok"}).encode("utf-8"),
                        "application/json; charset=utf-8", {"Set-Cookie": cookie})

    def int_param(self, name):
        values = self.query_params.get(name)
        if not values or not INT_RE.match(values[0]):
            raise BadRequest(400, "%s must be an integer" % name)
        return int(values[0])

    def push_address(self, open_class):
        uid = self.int_param("uid")
        class_id = self.int_param("schedule_id")
        mode = self.platform.switch("pushUrl")
        if mode == "stall":
            return self.stall()
        if mode == "broken":
            return self.break_connection()
        if mode == "malformed":
            url = "rtmp://127.0.0.1:%d/app/class%d" % (self.platform.rtmp_port, class_id)
        elif mode == "srt":
            url = "srt" + self.platform.push_url(uid, class_id)[len("rtmp"):]
        else:
            url = self.platform.push_url(uid, class_id)
        self.send_json(200, {"code": 0, "msg": "ok", "openClass": open_class,
                             "scheduleId": class_id, "pushUrl": url})

    def document_page(self, path):
        # /docs/<id>/<file name>?ci-process=doc-preview&page=N
        parts = path.split("/")
        if len(parts) != 4 or not parts[2].isdigit():
            raise BadRequest(404, "no such document")
        doc = next((d for d in DOCUMENTS if d["id"] == int(parts[2])), None)
        if doc is None:
            raise BadRequest(404, "no such document")
        if self.query_params.get("ci-process") != ["doc-preview"]:
            raise BadRequest(400, "ci-process=doc-preview expected")
        pages = self.query_params.get("page")
        if not pages or not pages[0].isdigit() or int(pages[0]) < 1:
            raise BadRequest(400, "page must be a number from 1")
        page = int(pages[0])
        fault = self.platform.switch("documentFault")
        if fault and fault["id"] == doc["id"] and fault["page"] == page:
            if fault["kind"] == "missing":
                raise BadRequest(404, "no page %d" % page)
            if fault["kind"] == "stall":
                return self.stall()
            # notImage: an error page where the picture should be.
            self.send_bytes(200, b"<html><body>upstream error</body></html>\n", "image/jpeg")
            return
        file = os.path.join(DOCS_DIR, doc["dir"], "%d.jpg" % page)
        if not os.path.isfile(file):
            raise BadRequest(404, "no page %d" % page)
        with open(file, "rb") as f:
            self.send_bytes(200, f.read(), "image/jpeg")

    def control(self, body):
        try:
            changes = json.loads(body.decode("utf-8"))
            self.platform.control(changes)
        except (UnicodeDecodeError, ValueError) as e:
            raise BadRequest(400, "bad control: %s" % e)
        self.send_json(200, self.platform.state())

    # ---- pages ----
    def page_config(self):
        p = self.platform
        with p.lock:
            sw = dict(p.switches)
        demo = p.demo(with_documents=True)
        # The room information of a page without the room server; the room
        # server's own is handed out by /call/room, to a signed-in teacher.
        for c in demo["classes"]:
            room = "zt_room_%d" % c["id"]
            user = "teacher_%d" % demo["teacher"]["userId"]
            c["room"] = {"sdkAppID": "20001", "roomID": room, "userID": user,
                         "userSig": p.room_sig(room + ":" + user)}
        return {
            "auto": sw["auto"], "autoDocument": sw["autoDocument"],
            "autoRoom": sw["autoRoom"], "autoDeviceCheck": sw["autoDeviceCheck"],
            "webBase": p.base() + "#/", "demo": demo,
        }

    def serve_index(self):
        with open(os.path.join(WEB_DIR, "index.html"), encoding="utf-8") as f:
            html = f.read()
        cfg = json.dumps(self.page_config(), ensure_ascii=False).replace("</", "<\\/")
        html = html.replace("/*ZT_CONFIG*/", "window.ZT_CONFIG = %s;" % cfg)
        self.send_bytes(200, html.encode("utf-8"), "text/html; charset=utf-8")

    def serve_help(self):
        """The studio's short user guide (its title-bar menu's help entry)."""
        with open(os.path.join(WEB_DIR, "help.html"), "rb") as f:
            self.send_bytes(200, f.read(), "text/html; charset=utf-8")

    STATIC_TYPES = {".js": "application/javascript; charset=utf-8",
                    ".css": "text/css; charset=utf-8",
                    ".svg": "image/svg+xml", ".png": "image/png"}

    def serve_static(self, name):
        ext = os.path.splitext(name)[1]
        if not re.match(r"^[A-Za-z0-9_-]+\.[a-z]+$", name) or ext not in self.STATIC_TYPES:
            raise BadRequest(404, "not found")
        file = os.path.join(WEB_DIR, name)
        if not os.path.isfile(file):
            raise BadRequest(404, "not found")
        with open(file, "rb") as f:
            self.send_bytes(200, f.read(), self.STATIC_TYPES[ext])


class BadRequest(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def exit_with_parent():
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    # The parent may have gone before prctl took effect.
    if os.getppid() == 1:
        sys.exit(0)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local teaching platform")
    parser.add_argument("--port", type=int, default=37080, help="0 picks a free port")
    parser.add_argument("--rtmp-port", type=int, default=19350,
                        help="port in the push addresses handed out")
    parser.add_argument("--latest-version", default=None,
                        help="latestVersion of pcClient/updateInfo (default: the project's version)")
    parser.add_argument("--log-dir", default=None, help="folder of requests.log and reports.log")
    parser.add_argument("--teacher-password", default="123456",
                        help="the demo teacher's password for the sign-in (account teacher01)")
    parser.add_argument("--auto", action="store_true",
                        help="the sign-in page makes its bridge calls by itself")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the starting process ends (tests), so no server outlives a crashed test")
    if update_service is not None and hasattr(update_service, "add_arguments"):
        update_service.add_arguments(parser)
    if call_service is not None:
        call_service.add_arguments(parser)
    args = parser.parse_args(argv)
    if args.exit_with_parent:
        exit_with_parent()
    if args.latest_version is None:
        args.latest_version = project_version() or "0.0.0"

    platform = Platform(args)
    Handler.platform = platform
    try:
        httpd = Server(("127.0.0.1", args.port), Handler)
    except OSError as e:
        print("cannot listen on 127.0.0.1:%d: %s" % (args.port, e), file=sys.stderr, flush=True)
        return 1
    platform.port = httpd.server_address[1]
    if update_service is not None and hasattr(update_service, "configure"):
        update_service.configure(args, platform)
    if call_service is not None:
        call_service.configure(args, platform)
    print("listening on 127.0.0.1:%d" % platform.port, flush=True)

    import signal
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=httpd.shutdown).start())
    try:
        httpd.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        platform.stop_event.set()
        httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
