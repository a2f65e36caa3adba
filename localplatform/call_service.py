#!/usr/bin/env python3
"""The call side of the local platform: a Janus room server of our own.

It writes Janus's configuration into a folder of ours that only its owner can
read (HTTP on 127.0.0.1 only, no admin interface, only the VideoRoom plugin
and the HTTP transport, string room ids, one room per class) and runs Janus
with it. Who may do what is kept here, on the server side:
  - every request to Janus carries a signed token ("EXPIRY,janus,
    janus.plugin.videoroom,ROOM,ROLE:" followed by the base64 HMAC-SHA1 of the
    part before the colon, keyed with the run's secret), so tokens are per
    class and per role; a room lets in only the tokens handed out for it
    (its access list);
  - each room has a secret of its own that never leaves this side: without
    it nobody can edit, close or empty a room, change its access list or
    record it; rooms can be made only with the admin key, also kept here.
A room that was closed is made again (by the platform's watch, see RoomWatch).

As a module of server.py it adds:
  --janus-port N    run Janus with HTTP on 127.0.0.1:N (0: no room server);
                    one that ends on its own is started again
  --janus-dir DIR   its configuration folder (default: a temporary one)
  --janus-interface ADDR  the address Janus offers for media (default: its choice)
  GET /call/room?classId=N&role=teacher|student   the room information; the
      teacher's only to a signed-in teacher. Janus ties no id to a token, so
      the teacher is known in the room by an id that this side hands out: each
      teacher's room information has a fresh "publisherID", which the studio
      joins with and nobody else learns; a student's has as "teacherID" the
      teacher's id in the room, and only while the teacher holds it there
      (see RoomWatch)
  GET /call/teacher?classId=N    {"teacherID": ...} the same; to a signed-in teacher
  GET /call/waiting?classId=N    {"waiting": N} students in the room who do
      not send (they wait for the call); to a signed-in teacher
  GET /call/student    the student's page; /call/janus.js, /call/adapter.js
As a command (the tests' room server):
  call_service.py janus --dir DIR --port N --secret-file F [--interface A] [--rooms class-1,...]
      writes the configuration, runs Janus and opens the rooms' access lists
  call_service.py token --dir DIR --room R --role teacher|student [--valid SECONDS]
      prints a token for the room and adds it to the room's access list (DIR:
      the configuration folder of a running room server, also the platform's)
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import urllib.parse
import urllib.request

JANUS_LIB = "/usr/lib/x86_64-linux-gnu/janus"
JS_DIR = "/usr/share/javascript"
PLUGIN = "janus.plugin.videoroom"
HERE = os.path.dirname(os.path.abspath(__file__))
ROLES = ("teacher", "student")
# Ids in a room: students' are "student_NAME-...", the teacher's
# "teacher_USER-..." and the platform's own "platform-...".
STUDENT_PREFIX = "student_"
WATCH_PREFIX = "platform-"
WATCH_ROLE = "platform"
# A student whose turn came must send within this, or it is put out of the
# room. Opening a camera and connecting take 1-3 s, and up to 6 s on a
# heavily loaded machine; a browser may also ask the student first.
TURN_SECONDS = 10
# A teacher's id handed out but not used within this is forgotten.
ISSUED_SECONDS = 600
# A token is handed out again until it has less than half of this left.
TOKEN_VALID_SECONDS = 12 * 3600
# How each room is made (also when it comes back after being closed). Every
# student who opens the call page publishes while waiting, and one who is gone
# stays until the session times out: with room for only a few, the teacher
# could not join a room of waiting students.
ROOM_SETTINGS = {"publishers": 100, "bitrate": 1200000, "fir_freq": 10, "audiocodec": "opus",
                 "videocodec": "vp8", "notify_joining": True, "record": False, "lock_record": True,
                 "is_private": True}


def janus_lib_dir():
    for d in (JANUS_LIB, "/usr/lib/janus"):
        if os.path.isdir(os.path.join(d, "plugins")):
            return d
    return JANUS_LIB


def make_token(secret, descriptors=(), valid_seconds=TOKEN_VALID_SECONDS):
    """A signed token that Janus accepts for the VideoRoom plugin; the
    descriptors after the plugin's name make it one of its own."""
    expiry = int(time.time()) + valid_seconds
    data = ",".join([str(expiry), "janus", PLUGIN] + list(descriptors))
    sig = base64.b64encode(hmac.new(secret.encode(), data.encode(), hashlib.sha1).digest()).decode()
    return data + ":" + sig


def token_expiry(token):
    try:
        return int(token.split(",", 1)[0])
    except ValueError:
        return 0


def room_name(class_id):
    return "class-%d" % class_id


def _quote(text):
    return '"%s"' % str(text).replace("\\", "\\\\").replace('"', '\\"')


def _write_private(path, text):
    """Writes a file that only its owner can read, whatever was there."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def _setting(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return _quote(value)


def write_config(folder, port, secret, rooms, interface=None, cors_origin=None):
    """Writes janus.jcfg, the transport's and the plugin's files into folder
    (only its owner can enter it) and returns the server-side keys:
    {"admin_key": ..., "rooms": {room: secret}} (also kept in rooms.json)."""
    lib = janus_lib_dir()
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o700)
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
    _write_private(os.path.join(folder, "janus.jcfg"),
                   "general: {\n\t%s\n}\n" % "\n\t".join(general) +
                   "certificates: {\n}\n" +
                   'media: {\n\trtp_port_range = "20000-39999"\n}\n' +
                   "nat: {\n\t%s\n}\n" % "\n\t".join(nat) +
                   "plugins: {\n}\ntransports: {\n}\nloggers: {\n}\n" +
                   "events: {\n\tbroadcast = false\n}\n")
    cors = "cors: {\n\tallow_origin = %s\n}\n" % _quote(cors_origin) if cors_origin else "cors: {\n}\n"
    _write_private(os.path.join(folder, "janus.transport.http.jcfg"),
                   "general: {\n\tjson = \"compact\"\n\tbase_path = \"/janus\"\n\thttp = true\n"
                   "\tport = %d\n\tip = \"127.0.0.1\"\n\thttps = false\n}\n" % port +
                   "admin: {\n\tadmin_http = false\n\tadmin_https = false\n}\n" + cors)
    keys = {"admin_key": secrets.token_hex(16), "rooms": {room: secrets.token_hex(16) for room in rooms}}
    text = ("general: {\n\tstring_ids = true\n\tadmin_key = %s\n\tlock_rtp_forward = true\n}\n"
            % _quote(keys["admin_key"]))
    for room, room_secret in keys["rooms"].items():
        settings = dict(ROOM_SETTINGS, description=room, secret=room_secret)
        text += "room-%s: {\n%s}\n" % (room, "".join("\t%s = %s\n" % (k, _setting(v))
                                                    for k, v in settings.items()))
    _write_private(os.path.join(folder, "janus.plugin.videoroom.jcfg"), text)
    _write_private(os.path.join(folder, "rooms.json"), json.dumps(keys))
    return keys


class RoomServer:
    """The server side's own requests to Janus: access lists, rooms that
    come back, tokens. Thread-safe."""

    def __init__(self, port, secret, keys):
        self.url = "http://127.0.0.1:%d/janus" % port
        self.secret = secret
        self.keys = keys
        self.lock = threading.Lock()
        self.tokens = {}   # (room, role) -> token handed out now
        self.allowed = {room: [] for room in keys["rooms"]}  # every token a room lets in

    def session_token(self):
        """A token for the server side's own sessions (no room lets it in)."""
        return make_token(self.secret, ["server"], 60)

    def post(self, path, body, transaction=None, timeout=5):
        body = dict(body, transaction=transaction or secrets.token_hex(6), token=self.session_token())
        req = urllib.request.Request(self.url + path, json.dumps(body).encode(),
                                     {"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def _ask(self, bodies):
        """Runs synchronous VideoRoom requests in a session of its own; returns their answers."""
        session = self.post("", {"janus": "create"})["data"]["id"]
        try:
            handle = self.post("/%d" % session, {"janus": "attach", "plugin": PLUGIN})["data"]["id"]
            return [self.post("/%d/%d" % (session, handle), {"janus": "message", "body": b})
                    .get("plugindata", {}).get("data", {}) for b in bodies]
        finally:
            try:
                self.post("/%d" % session, {"janus": "destroy"})
            except OSError:
                pass

    def _room_requests(self, room, tokens):
        room_secret = self.keys["rooms"][room]
        return [{"request": "allowed", "room": room, "secret": room_secret, "action": "enable"},
                {"request": "allowed", "room": room, "secret": room_secret, "action": "add",
                 "allowed": tokens or ["none"]}]

    def open_rooms(self):
        """Turns on every room's access list, with the tokens handed out that
        are still valid (none at the start; all of them again after the room
        server was started again)."""
        with self.lock:
            now = int(time.time())
            bodies = []
            for room in self.keys["rooms"]:
                self.allowed[room] = [t for t in self.allowed[room] if token_expiry(t) > now]
                bodies += self._room_requests(room, self.allowed[room])
            answers = self._ask(bodies)
        failed = [a for a in answers if "error_code" in a]
        if failed:
            raise RuntimeError("the rooms' access lists: %s" % failed[0].get("error"))

    def token(self, room, role):
        """The room's token for the role, handed out again while it has half
        its time left; the room (made again if it was closed) lets it in."""
        if room not in self.keys["rooms"] or role not in ROLES + (WATCH_ROLE,):
            raise ValueError("no such room or role")
        with self.lock:
            now = int(time.time())
            token = self.tokens.get((room, role))
            renew = token is None or token_expiry(token) - now < TOKEN_VALID_SECONDS // 2
            if renew:
                token = make_token(self.secret, [room, role, secrets.token_hex(4)])
            self.allowed[room] = [t for t in self.allowed[room] if token_expiry(t) > now]
            if renew:
                self.allowed[room].append(token)
            room_secret = self.keys["rooms"][room]
            exists, added = self._ask([
                {"request": "exists", "room": room},
                {"request": "allowed", "room": room, "secret": room_secret, "action": "add", "allowed": [token]}])
            if not exists.get("exists"):
                created = self._ask([dict(ROOM_SETTINGS, request="create", room=room, description=room,
                                          secret=room_secret, admin_key=self.keys["admin_key"],
                                          allowed=self.allowed[room])])[0]
                if "error_code" in created:
                    raise RuntimeError("room %s cannot be made again: %s" % (room, created.get("error")))
            elif "error_code" in added:
                raise RuntimeError("room %s: %s" % (room, added.get("error")))
            self.tokens[(room, role)] = token
            return token


class RoomWatch:
    """The platform's own place in each class room. It sees who comes, sends
    and goes in the order the room server tells it (one session, events in
    order), and so keeps two rules that Janus cannot:
      - Who the teacher is. Janus ties no id to a token, and whoever holds an
        id keeps everyone else from it. The teacher's id is fresh for each
        entry and handed out only to the signed-in teacher: it is the
        teacher's from the moment it is seen in the room until it leaves, and
        never again. So nobody can take it before the teacher (they do not
        know it) nor while the teacher holds it (the room refuses a second
        holder), and one who takes it after is not taken for the teacher.
        Before answering who the teacher is, the watch reads every event the
        room server had for it up to then (a request of its own whose answer
        comes after them), so the answer is never older than the asker's
        own view of the room.
      - The turn. Students (ids "student_...") take turns in the order they
        came into the room. While the teacher is in it, the first of them must
        send within TURN_SECONDS of its turn, or it is put out of the room
        (its page says why; it may come again, at the back): one who cannot
        or will not send never holds up those behind it.
    It is a participant that sends nothing, with an id "platform-..."; a room
    it cannot be in (closed, or the room server restarting) has no teacher
    until it is back."""

    def __init__(self, server):
        self.server = server
        self.lock = threading.Lock()
        self.session = 0
        self.handles = {}      # room -> handle of the watch's session
        self.joined = set()    # rooms the watch is in
        rooms = server.keys["rooms"]
        self.issued = {room: {} for room in rooms}    # teacher's ids handed out, not yet seen -> when
        self.teacher = {room: "" for room in rooms}   # the teacher's id while it is in the room
        self.order = {room: [] for room in rooms}     # who is in the room, in the order they came
        self.sending = {room: set() for room in rooms}
        self.turn = {room: (None, 0.0) for room in rooms}  # (the student whose turn it is, since)
        self.waiters = {}      # transaction -> [threading.Event, answer]
        self.stopped = threading.Event()
        self.polling = threading.Event()
        self.last_join = {}
        threading.Thread(target=self._poll, name="room-watch-poll", daemon=True).start()
        threading.Thread(target=self._tick, name="room-watch", daemon=True).start()

    # ---- what the platform asks -------------------------------------------
    def issue(self, room, teacher_id):
        """A fresh id handed out to the teacher: it becomes the teacher's when seen in the room."""
        now = time.time()
        with self.lock:
            issued = self.issued[room]
            for old in [i for i, at in issued.items() if now - at > ISSUED_SECONDS]:
                del issued[old]
            issued[teacher_id] = now

    def in_room(self, room, timeout):
        """The watch's handle in the room, waiting for it to go in (after the
        start, or the room server's) at most `timeout` seconds; None if not."""
        deadline = time.time() + timeout
        while True:
            with self.lock:
                if room in self.joined:
                    return self.handles.get(room)
            if time.time() >= deadline or self.stopped.wait(0.05):
                return None

    def teacher_now(self, room):
        """The teacher's id in the room ("" when not in it), as of this moment;
        None when the room server does not answer."""
        handle = self.in_room(room, 3)
        if handle is None:
            return None
        if self._message(handle, {"request": "configure"}) is None:
            return None
        with self.lock:
            return self.teacher[room]

    def waiting(self, room):
        """Students in the room who do not send."""
        with self.lock:
            return sum(1 for i in self.order[room] if i.startswith(STUDENT_PREFIX) and i not in self.sending[room])

    def stop(self):
        self.stopped.set()
        self.polling.set()
        session = self.session
        if session:
            try:
                self.server.post("/%d" % session, {"janus": "destroy"}, timeout=2)
            except OSError:
                pass

    # ---- the session ---------------------------------------------------------
    def _message(self, handle, body, timeout=3.0):
        """An asynchronous request; its answer once the events before it are read (None: none came)."""
        session = self.session
        if not session:
            return None
        transaction = secrets.token_hex(8)
        waiter = [threading.Event(), None]
        with self.lock:
            self.waiters[transaction] = waiter
        try:
            ack = self.server.post("/%d/%d" % (session, handle), {"janus": "message", "body": body}, transaction)
            if ack.get("janus") != "ack" or not waiter[0].wait(timeout):
                return None
            return waiter[1]
        except (OSError, ValueError):
            return None
        finally:
            with self.lock:
                self.waiters.pop(transaction, None)

    def _connect(self):
        session = self.server.post("", {"janus": "create"})["data"]["id"]
        with self.lock:
            self.session = session
            self.handles = {}
            self.joined = set()
            self.last_keepalive = time.time()
        self.polling.set()

    def _drop(self, session):
        """The session is gone (the room server ended or dropped it): nobody is known in any room."""
        with self.lock:
            if self.session != session:
                return
            self.session = 0
            self.handles = {}
            self.joined = set()
            for room in self.order:
                self._forget(room)
            waiters = list(self.waiters.values())
        for waiter in waiters:
            waiter[0].set()

    def _forget(self, room):
        self.order[room] = []
        self.sending[room] = set()
        self.teacher[room] = ""
        self.turn[room] = (None, 0.0)

    def _join(self, room):
        """Goes into the room, on a handle of its own each time (one whose
        room was closed cannot go in again)."""
        token = self.server.token(room, WATCH_ROLE)  # makes a closed room again
        session = self.session
        handle = self.server.post("/%d" % session, {"janus": "attach", "plugin": PLUGIN})["data"]["id"]
        with self.lock:
            if self.session != session:
                return
            old = self.handles.get(room)
            self.handles[room] = handle
        if old is not None:
            try:
                self.server.post("/%d/%d" % (session, old), {"janus": "detach"})
            except OSError:
                pass
        self._message(handle, {"request": "join", "ptype": "publisher", "room": room,
                               "id": WATCH_PREFIX + secrets.token_hex(8), "display": "platform",
                               "token": token})

    def _poll(self):
        while not self.stopped.is_set():
            session = self.session
            if not session:
                self.polling.clear()
                self.polling.wait(1)
                continue
            try:
                url = "%s/%d?maxev=10&token=%s" % (self.server.url, session,
                                                   urllib.parse.quote(self.server.session_token()))
                with urllib.request.urlopen(url, timeout=45) as r:
                    answer = json.loads(r.read())
            except (OSError, ValueError):
                self._drop(session)
                continue
            for event in answer if isinstance(answer, list) else [answer]:
                if event.get("janus") == "error":
                    self._drop(session)
                    break
                self._on_event(event)

    def _on_event(self, event):
        data = event.get("plugindata", {}).get("data", {})
        with self.lock:
            room = next((r for r, h in self.handles.items() if h == event.get("sender")), None)
            if room is not None and event.get("janus") == "event":
                self._on_room_event(room, data)
            waiter = self.waiters.get(event.get("transaction"))
        if waiter:
            waiter[1] = data
            waiter[0].set()

    def _on_room_event(self, room, data):
        what = data.get("videoroom")
        if what == "joined":
            self.joined.add(room)
            self._forget(room)
            for p in data.get("attendees", []):
                self._arrived(room, str(p.get("id")), False)
            for p in data.get("publishers", []):
                self._arrived(room, str(p.get("id")), True)
            return
        if what == "destroyed" or (data.get("leaving") == "ok" and data.get("reason") == "kicked"):
            self.joined.discard(room)
            self._forget(room)
            return
        if room not in self.joined:
            return
        if "joining" in data:
            self._arrived(room, str(data["joining"].get("id")), False)
        for p in data.get("publishers", []):
            self._arrived(room, str(p.get("id")), True)
        if data.get("unpublished") not in (None, "ok"):
            self.sending[room].discard(str(data["unpublished"]))
        for key in ("leaving", "kicked"):
            if data.get(key) not in (None, "ok"):
                self._left(room, str(data[key]))

    def _arrived(self, room, pid, sending):
        if pid not in self.order[room]:
            self.order[room].append(pid)
        if sending:
            self.sending[room].add(pid)
        if self.issued[room].pop(pid, None) is not None:
            self.teacher[room] = pid

    def _left(self, room, pid):
        if pid in self.order[room]:
            self.order[room].remove(pid)
        self.sending[room].discard(pid)
        if self.teacher[room] == pid:
            self.teacher[room] = ""

    def _tick(self):
        while not self.stopped.wait(0.25):
            now = time.time()
            if not self.session:
                try:
                    self._connect()
                except (OSError, ValueError, KeyError):
                    continue
                self.last_join = {}
            session = self.session
            if now - self.last_keepalive >= 4:
                self.last_keepalive = now
                try:
                    self.server.post("/%d" % session, {"janus": "keepalive"}, timeout=3)
                except OSError:
                    pass
            for room in self.server.keys["rooms"]:
                if room not in self.joined and now - self.last_join.get(room, 0) >= 1:
                    self.last_join[room] = now
                    try:
                        self._join(room)
                    except (OSError, RuntimeError, ValueError, KeyError) as e:
                        print("the platform cannot watch room %s: %s" % (room, e), file=sys.stderr, flush=True)
            for room, late in self._late_turns(now):
                print("room %s: %s did not send within %d s of its turn: put out of the room"
                      % (room, late, TURN_SECONDS), file=sys.stderr, flush=True)
                try:
                    self.server.post("/%d/%d" % (session, self.handles[room]), {"janus": "message", "body": {
                        "request": "kick", "room": room, "secret": self.server.keys["rooms"][room], "id": late}})
                except (OSError, KeyError):
                    pass

    def _late_turns(self, now):
        """The students whose turn ran out, by room."""
        late = []
        with self.lock:
            for room in self.joined:
                first = next((i for i in self.order[room] if i.startswith(STUDENT_PREFIX)), None)
                if not self.teacher[room] or first is None or first in self.sending[room]:
                    self.turn[room] = (None, 0.0)
                    continue
                if self.turn[room][0] != first:
                    self.turn[room] = (first, now)
                elif now - self.turn[room][1] >= TURN_SECONDS:
                    self.turn[room] = (None, 0.0)
                    late.append((room, first))
        return late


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

_state = {"rooms": None, "watch": None, "port": 0, "proc": None, "dir": None, "temp": None, "platform": None,
          "stopping": False}
_proc_lock = threading.Lock()


def add_arguments(parser):
    parser.add_argument("--janus-port", type=int, default=0,
                        help="run the room server (Janus) with HTTP on 127.0.0.1:N (0: none)")
    parser.add_argument("--janus-dir", default=None, help="the room server's configuration folder")
    parser.add_argument("--janus-interface", default=None,
                        help="the address the room server offers for media (default: its own choice)")


def class_ids(platform):
    return [c["id"] for c in platform.demo()["classes"]]


def start_janus(folder, log_path, again=False):
    """Runs Janus with the folder's configuration; a run after the first adds
    to the log, which keeps what the one before said as it ended."""
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | (os.O_APPEND if again else os.O_TRUNC), 0o600)
    try:
        return subprocess.Popen(["janus", "-F", folder, "-C", os.path.join(folder, "janus.jcfg")],
                                stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
    finally:
        os.close(log)


def configure(args, platform):
    _state["platform"] = platform
    if not args.janus_port:
        return
    secret = secrets.token_urlsafe(24)
    folder = args.janus_dir
    if not folder:
        folder = tempfile.mkdtemp(prefix="zenta-janus-")
        _state["temp"] = folder
    folder = os.path.abspath(folder)
    _state["dir"] = folder
    keys = write_config(folder, args.janus_port, secret, [room_name(i) for i in class_ids(platform)],
                        args.janus_interface, "http://127.0.0.1:%d" % platform.port)
    log = os.path.join(folder, "janus.log")
    try:
        proc = start_janus(folder, log)
    except OSError as e:
        # The platform still serves everything else; the call page says why it cannot start.
        print("the room server cannot start: %s" % e, file=sys.stderr, flush=True)
        return
    _state["proc"] = proc
    _state["port"] = args.janus_port
    threading.Thread(target=_stop_with_platform, args=(platform,), daemon=True).start()
    if not wait_for_janus(args.janus_port, proc=proc):
        print("the room server did not start; see %s" % log, file=sys.stderr, flush=True)
        return
    rooms = RoomServer(args.janus_port, secret, keys)
    try:
        rooms.open_rooms()
    except (OSError, RuntimeError, KeyError) as e:
        print("the room server's rooms cannot be opened: %s" % e, file=sys.stderr, flush=True)
        return
    _state["rooms"] = rooms
    _state["watch"] = watch = RoomWatch(rooms)
    for room in keys["rooms"]:
        watch.in_room(room, 10)
    threading.Thread(target=_keep_running, args=(rooms, folder, log), name="room-server", daemon=True).start()
    print("room server on 127.0.0.1:%d" % args.janus_port, file=sys.stderr, flush=True)


def _keep_running(rooms, folder, log):
    """Starts the room server again whenever it ends on its own (a crash):
    the calls it carried are lost, the next ones work. Its rooms come from
    the configuration; their access lists get every token handed out again."""
    port = _state["port"]
    while True:
        proc = _state["proc"]
        proc.wait()
        pause = 0.2
        while True:
            with _proc_lock:
                if _state["stopping"]:
                    return
                print("the room server ended (%s); starting it again" % proc.returncode, file=sys.stderr, flush=True)
                try:
                    proc = _state["proc"] = start_janus(folder, log, again=True)
                except OSError as e:
                    print("the room server cannot start: %s" % e, file=sys.stderr, flush=True)
                    proc = None
            if proc is not None and wait_for_janus(port, timeout=30, proc=proc):
                try:
                    rooms.open_rooms()
                    print("room server on 127.0.0.1:%d again" % port, file=sys.stderr, flush=True)
                except (OSError, RuntimeError, KeyError) as e:
                    print("the room server's rooms cannot be opened: %s" % e, file=sys.stderr, flush=True)
                break
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            # One that cannot start is tried again, less and less often.
            time.sleep(pause)
            pause = min(pause * 2, 10)


def _die_with_parent():
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _stop_with_platform(platform):
    platform.stop_event.wait()
    stop()


def stop():
    with _proc_lock:
        _state["stopping"] = True
    if _state.get("watch"):
        _state["watch"].stop()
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
    rooms, watch = _state["rooms"], _state["watch"]
    if not rooms:
        return None
    room = room_name(class_id)
    try:
        token = rooms.token(room, role)
    except (OSError, RuntimeError, ValueError, KeyError) as e:
        print("no room information for class %s: %s" % (class_id, e), file=sys.stderr, flush=True)
        return None
    info = {"sdkAppID": str(_state["port"]), "roomID": room,
            "userID": "%s_%s" % (role, user_id), "userSig": token,
            "server": "http://127.0.0.1:%d/janus" % _state["port"]}
    if role == "teacher":
        # Fresh for each entry: an earlier one may still be in the room until
        # its session times out.
        info["publisherID"] = "%s-%s" % (info["userID"], secrets.token_hex(8))
        watch.issue(room, info["publisherID"])
    else:
        teacher = watch.teacher_now(room)
        if teacher is None:
            return None
        info["teacherID"] = teacher
    return info


STUDENT_PAGE = os.path.join(HERE, "web", "student.html")
JS_FILES = {"janus.js": os.path.join(JS_DIR, "janus-gateway", "janus.js"),
            "adapter.js": os.path.join(JS_DIR, "webrtc-adapter", "adapter.js"),
            "student.js": os.path.join(HERE, "web", "student.js")}


def _params_and_class(handler):
    """The query's parameters and its classId; (params, None) once a 400 has been sent."""
    params = {k: v[0] for k, v in getattr(handler, "query_params", {}).items() if v}
    try:
        return params, int(params.get("classId", ""))
    except ValueError:
        handler.send_json(400, {"code": 400, "msg": "课程编号无效"})
        return params, None


# A student's name starts its id in the room, which everyone there sees.
NAME_MAX = 32


def name_problem(name):
    """Why a student's name is refused, or None: up to NAME_MAX letters (of
    any script, with their marks), digits and "_"."""
    if len(name) > NAME_MAX:
        return "姓名太长：最多 %d 个字符" % NAME_MAX
    if not all(c == "_" or unicodedata.category(c)[0] in "LM" or unicodedata.category(c) == "Nd" for c in name):
        return "姓名只能包含文字、数字和下划线"
    return None


def handle(handler, method, path, query, body):
    if not path.startswith("/call/") or method not in ("GET", "HEAD"):
        return False
    name = path[len("/call/"):]
    if name in ("teacher", "waiting", "room"):
        params, class_id = _params_and_class(handler)
        if class_id is None:
            return True
        platform = _state["platform"]
        role = params.get("role", "teacher") if name == "room" else "teacher"
        if role not in ROLES:
            handler.send_json(400, {"code": 400, "msg": "身份只能是 teacher 或 student"})
            return True
        if platform is None or class_id not in class_ids(platform):
            handler.send_json(404, {"code": 404, "msg": "没有这个课程"})
            return True
        if not _state["rooms"]:
            handler.send_json(503, {"code": 503, "msg": "连麦服务未启动"})
            return True
        # The teacher's information goes to the signed-in teacher only.
        if role == "teacher" and not platform.signed_in(handler):
            handler.send_json(401, {"code": 401, "msg": "请先登录教学平台"})
            return True
        room, watch = room_name(class_id), _state["watch"]
        if name == "teacher":
            value = {"teacherID": watch.teacher_now(room)}
        elif name == "waiting":
            value = {"waiting": watch.waiting(room)}
        elif role == "teacher":
            value = room_info(class_id, role, str(platform.demo()["teacher"]["userId"]))
        else:
            user = params.get("name", "") or secrets.token_hex(3)
            problem = name_problem(user)
            if problem:
                handler.send_json(400, {"code": 400, "msg": problem})
                return True
            value = room_info(class_id, role, user)
        if value is None or value.get("teacherID", "") is None:
            handler.send_json(503, {"code": 503, "msg": "连麦服务暂时不可用，请稍后再试"})
            return True
        handler.send_json(200, {"code": 0, "msg": "ok", "value": value})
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

def _read_secret(path):
    with open(path) as f:
        return f.read().strip()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    j = sub.add_parser("janus", help="write the configuration, run Janus and open its rooms")
    j.add_argument("--dir", required=True)
    j.add_argument("--port", type=int, required=True)
    j.add_argument("--secret-file", required=True)
    j.add_argument("--interface", default=None)
    j.add_argument("--rooms", default="class-3101,class-3102,class-3201")
    t = sub.add_parser("token", help="print a token for a room, let in by the room")
    t.add_argument("--dir", required=True, help="the folder given to the janus command")
    t.add_argument("--room", required=True)
    t.add_argument("--role", required=True, choices=ROLES)
    t.add_argument("--valid", type=int, default=TOKEN_VALID_SECONDS)
    args = parser.parse_args(argv)
    folder = os.path.abspath(args.dir)
    if args.command == "token":
        with open(os.path.join(folder, "janus.jcfg")) as f:
            secret = re.search(r'token_auth_secret = "([^"]*)"', f.read()).group(1)
        with open(os.path.join(folder, "janus.transport.http.jcfg")) as f:
            port = int(re.search(r"\bport = (\d+)", f.read()).group(1))
        with open(os.path.join(folder, "rooms.json")) as f:
            keys = json.load(f)
        rooms = RoomServer(port, secret, keys)
        token = make_token(secret, [args.room, args.role, secrets.token_hex(4)], args.valid)
        if args.room in keys["rooms"]:
            answer = rooms._ask([{"request": "allowed", "room": args.room, "secret": keys["rooms"][args.room],
                                  "action": "add", "allowed": [token]}])[0]
            if "error_code" in answer:
                print(answer.get("error"), file=sys.stderr)
                return 1
        print(token)
        return 0
    secret = _read_secret(args.secret_file)
    keys = write_config(folder, args.port, secret, [r for r in args.rooms.split(",") if r], args.interface)
    proc = start_janus(folder, os.path.join(folder, "janus.log"))
    signal.signal(signal.SIGTERM, lambda *_: proc.terminate())
    if not wait_for_janus(args.port, proc=proc):
        proc.terminate()
        return 1
    RoomServer(args.port, secret, keys).open_rooms()
    print("ready", flush=True)
    return proc.wait()


if __name__ == "__main__":
    sys.exit(main())
