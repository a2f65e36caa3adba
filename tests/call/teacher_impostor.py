#!/usr/bin/env python3
"""Someone with the student token who wants the teacher's place in the class
room: whatever teacher's id it can learn (the platform's answers, polled as
fast as it can, and the room itself, where it sits as a participant that
sends nothing), it joins the room with at once, before the teacher if it can
and right after the teacher leaves. It never publishes.

    teacher_impostor.py PLATFORM_URL CLASS_ID

Lines on stdout: "ready" once it watches the room; "seen ID" for a teacher's
id in the room; "took ID" when it got an id before the teacher held it
(the teacher is kept out); "refused ID CODE"; "failed ID WHY" (the room
server did not answer); "retook ID" when it got an id after the teacher left
it (it holds it for 2 s)."""

import json
import secrets
import sys
import threading
import time
import urllib.parse
import urllib.request

PLUGIN = "janus.plugin.videoroom"
platform, class_id = sys.argv[1].rstrip("/") + "/", sys.argv[2]
out_lock = threading.Lock()
tried = set()      # ids it has gone for
gone = set()       # teacher's ids seen leaving
seen = set()       # teacher's ids seen in the room


def say(line):
    with out_lock:
        print(line, flush=True)


def platform_get(path):
    try:
        with urllib.request.urlopen(platform + path, timeout=5) as r:
            return json.loads(r.read()).get("value") or {}
    except (OSError, ValueError):
        return {}


info = {}
while not info:
    info = platform_get("call/room?classId=%s&role=student&name=imp" % class_id)
    time.sleep(0.1)
server, room, token = info["server"], info["roomID"], info["userSig"]


def post(path, body):
    body = dict(body, transaction=secrets.token_hex(6), token=token)
    req = urllib.request.Request(server + path, json.dumps(body).encode(), {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


class Session:
    def __init__(self):
        self.id = post("", {"janus": "create"})["data"]["id"]
        self.handle = post("/%d" % self.id, {"janus": "attach", "plugin": PLUGIN})["data"]["id"]

    def join(self, pid, display):
        post("/%d/%d" % (self.id, self.handle), {"janus": "message", "body": {
            "request": "join", "ptype": "publisher", "room": room, "id": pid, "display": display, "token": token}})
        while True:
            for e in self.events():
                data = e.get("plugindata", {}).get("data", {})
                if data.get("videoroom") == "joined" or "error_code" in data:
                    return data

    def events(self):
        """The next events: the room server answers as soon as it has any,
        else after 30 s. A poll given up earlier could take events with it."""
        url = "%s/%d?maxev=10&token=%s" % (server, self.id, urllib.parse.quote(token))
        try:
            with urllib.request.urlopen(url, timeout=60) as r:
                answer = json.loads(r.read())
        except OSError:
            return []
        return answer if isinstance(answer, list) else [answer]

    def keepalive(self):
        post("/%d" % self.id, {"janus": "keepalive"})

    def close(self):
        try:
            post("/%d" % self.id, {"janus": "destroy"})
        except OSError:
            pass


def go_for(pid):
    """Joins with a teacher's id at once."""
    with out_lock:
        if pid in tried and pid not in gone:
            return
        tried.add(pid)
        after = pid in gone
    try:
        s = Session()
        data = s.join(pid, "teacher_10086")
    except (OSError, KeyError, ValueError) as e:
        say("failed %s %s" % (pid, e))
        return
    if "error_code" in data:
        say("refused %s %s" % (pid, data["error_code"]))
        s.close()
        return
    say(("retook %s" if after else "took %s") % pid)
    time.sleep(2)
    s.close()


def poll(path, pause):
    while True:
        pid = platform_get(path).get("teacherID")
        if pid and pid not in tried:
            threading.Thread(target=go_for, args=(pid,), daemon=True).start()
        time.sleep(pause)


def keep_alive(session):
    """The room server drops a session after 10 s without a request."""
    while True:
        time.sleep(2)
        try:
            session.keepalive()
        except OSError:
            pass


def watch():
    spy = Session()
    data = spy.join("spy-" + secrets.token_hex(6), "spy")
    threading.Thread(target=keep_alive, args=(spy,), daemon=True).start()
    say("ready")
    while True:
        for e in spy.events():
            data = e.get("plugindata", {}).get("data", {})
            arrived = [data["joining"]] if "joining" in data else []
            arrived += data.get("publishers", [])
            for p in arrived:
                pid = str(p.get("id"))
                if pid.startswith("teacher_10086-") and pid not in seen:
                    seen.add(pid)
                    say("seen %s" % pid)
                    threading.Thread(target=go_for, args=(pid,), daemon=True).start()
            left = data.get("leaving")
            if left and left != "ok" and str(left) in seen and str(left) not in gone:
                with out_lock:
                    gone.add(str(left))
                threading.Thread(target=go_for, args=(str(left),), daemon=True).start()


for path, pause in (("call/teacher?classId=%s" % class_id, 0.005),
                    ("call/room?classId=%s&role=student&name=imp" % class_id, 0.02)):
    threading.Thread(target=poll, args=(path, pause), daemon=True).start()
watch()
