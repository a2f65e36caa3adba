"""Update service of the local platform: version steps and their files.

The steps live in a folder (--updates-dir), one subfolder per version that
holds the step's files laid out as they are installed:

    DIR/2.0.9/vexa
    DIR/2.0.9/images/logo.png
    DIR/2.0.9.json          optional: how the step is listed and served

"pcClient/<installed>/updateInfo" answers with the smallest step newer than
<installed> (or <installed> itself and no files when there is none); each
file is listed with its name, folder ("." for the top), size, SHA-1 and the
address "updates/<version>/<relative path>" on this server.

The optional JSON file beside a step changes what is listed or served, for
tests of the updater's failure handling. Keys (relative paths as listed):
    "override": {"<rel>": {"name"|"path"|"sha1"|"size"|"url": value}}
                (a file whose size and sha1 are both given is not read for
                the listing)
    "serve":    {"<rel>": {"status": 404} | {"stallSeconds": 5}
                          | {"truncate": <bytes>} | {"append": "<text>"}
                          | {"trickle": <bytes per second>, "trickleSeconds": <s>}
                          | {"closeEarly": <bytes>} | {"resetAfter": <bytes>}}
                (trickle: the body goes out in small pieces at that rate; after
                trickleSeconds, 60 by default, the connection is closed;
                closeEarly: the whole length is announced, the body ends that
                many bytes short and the connection is closed; resetAfter: the
                whole length is announced and the connection is reset after
                that many bytes of the body)
                with "noLength": true the body goes without Content-Length
                (ended by the close), with "chunked": true in chunks (a body
                cut by closeEarly or resetAfter lacks the last chunk)
    "answer":   {"raw": "<text>"}   the step answer's body as it stands
              | {"status": <code>}  an empty answer with that status
              | {"stallSeconds": <s>}  headers, then nothing for that long
              | {"bytes": <n>, "endless": true|false}
                                    an answer of n bytes of JSON-looking text
                                    (endless: no length, never ends)
              | {<key>: <value>, ...} keys replaced in the step answer
    "order":    ["<rel>", ...]   listing order (others follow, sorted)
    "extra":    [{...}, ...]     raw entries appended to the list
The folder is read at every request, so a test may rewrite it at any time.
"""

import argparse
import hashlib
import json
import os
import re
import socket
import struct
import threading
import time
import urllib.parse

_updates_dir = None

# Files are read in blocks: a whole large file held per request made the
# answers slow under load (fresh memory for every copy), enough for a client
# that gives up after a second of silence.
_BLOCK = 256 * 1024

# SHA-1 and size per file, keyed by what stat says of it, so that listing a
# step does not read its files again while they are unchanged.
_digests = {}
_digests_lock = threading.Lock()

_VERSION = re.compile(r'^(\d+)\.(\d+)\.(\d+)(?:-(alpha|beta|rc)(?:\.(\d+))?)?$', re.IGNORECASE)
_KINDS = {'alpha': 0, 'beta': 1, 'rc': 2}


class _UpdatesDir(argparse.Action):
    def __call__(self, parser, namespace, values, option_string=None):
        global _updates_dir
        _updates_dir = os.path.abspath(values)
        setattr(namespace, self.dest, _updates_dir)


def add_arguments(parser):
    parser.add_argument('--updates-dir', action=_UpdatesDir, metavar='DIR',
                        help='folder of version steps served to the updater')


def set_updates_dir(path):
    global _updates_dir
    _updates_dir = os.path.abspath(path) if path else None


def _version_key(text):
    m = _VERSION.match(text or '')
    if not m:
        return None
    parts = [int(m.group(1)), int(m.group(2)), int(m.group(3))]
    if any(p > 255 for p in parts):
        return None
    kind = _KINDS[m.group(4).lower()] if m.group(4) else 3
    number = int(m.group(5)) if m.group(5) else 0
    if number > 255 or (kind == 3 and number):
        return None
    return tuple(parts + [kind, number])


def _steps():
    if not _updates_dir or not os.path.isdir(_updates_dir):
        return []
    steps = []
    for name in os.listdir(_updates_dir):
        key = _version_key(name)
        if key and os.path.isdir(os.path.join(_updates_dir, name)):
            steps.append((key, name))
    return sorted(steps)


def _manifest(version):
    path = os.path.join(_updates_dir, version + '.json')
    if not os.path.isfile(path):
        return {}
    with open(path, encoding='utf-8') as f:
        return json.load(f)


def _files_of(version):
    root = os.path.join(_updates_dir, version)
    found = []
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/'))
    return sorted(found)


def _stat_key(full):
    st = os.stat(full)
    return (full, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _digest(full):
    """(size, SHA-1 hex) of a file."""
    key = _stat_key(full)
    with _digests_lock:
        known = _digests.get(key)
    if known:
        return known
    sha1 = hashlib.sha1()
    size = 0
    buffer = bytearray(_BLOCK)
    view = memoryview(buffer)
    with open(full, 'rb', buffering=0) as f:
        while True:
            n = f.readinto(buffer)
            if not n:
                break
            sha1.update(view[:n])
            size += n
    result = (size, sha1.hexdigest())
    if _stat_key(full) == key:  # not changed while it was read
        with _digests_lock:
            _digests[key] = result
    return result


def _host(handler):
    host = handler.headers.get('Host')
    if host:
        return host
    return '127.0.0.1:%d' % handler.server.server_address[1]


def _step_info(handler, installed):
    key = _version_key(installed)
    if key is None:
        return None
    newer = [(k, name) for k, name in _steps() if k > key]
    if not newer:
        return {'nextVersion': installed, 'files': []}
    version = newer[0][1]
    manifest = _manifest(version)
    overrides = manifest.get('override', {})
    order = [rel for rel in manifest.get('order', [])]
    listed = _files_of(version)
    ordered = [rel for rel in order if rel in listed] + [rel for rel in listed if rel not in order]
    files = []
    for rel in ordered:
        given = overrides.get(rel, {})
        if 'size' in given and 'sha1' in given:
            # Both stated: the file is not read (a large file's digest costs
            # seconds of CPU on every new server).
            size, sha1 = given['size'], given['sha1']
        else:
            size, sha1 = _digest(os.path.join(_updates_dir, version, rel))
        folder, name = os.path.split(rel)
        entry = {
            'name': name,
            'size': size,
            'path': folder or '.',
            'sha1': sha1,
            'url': 'http://%s/updates/%s/%s' % (_host(handler), version, urllib.parse.quote(rel)),
        }
        entry.update(overrides.get(rel, {}))
        files.append(entry)
    files.extend(manifest.get('extra', []))
    answer = {'nextVersion': version, 'files': files}
    answer.update({k: v for k, v in manifest.get('answer', {}).items()
                   if k not in ('raw', 'bytes', 'endless', 'status', 'stallSeconds')})
    return answer


def _send(handler, status, body, content_type):
    handler.send_response(status)
    handler.send_header('Content-Type', content_type)
    handler.send_header('Content-Length', str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def _serve_file(handler, version, rel):
    if _version_key(version) is None or not _updates_dir:
        return False
    root = os.path.realpath(os.path.join(_updates_dir, version))
    full = os.path.realpath(os.path.join(root, rel))
    if not full.startswith(root + os.sep) or not os.path.isfile(full):
        return False
    fault = _manifest(version).get('serve', {}).get(rel, {})
    if 'status' in fault:
        _send(handler, int(fault['status']), b'', 'text/plain')
        return True
    with open(full, 'rb', buffering=0) as f:
        size = os.fstat(f.fileno()).st_size
        # The body is the file (cut to `truncate` bytes as a slice would)
        # followed by `append`.
        length = len(range(size)[:int(fault['truncate'])]) if 'truncate' in fault else size
        extra = fault['append'].encode('utf-8') if 'append' in fault else b''
        total = length + len(extra)
        handler.send_response(200)
        handler.send_header('Content-Type', 'application/octet-stream')
        if fault.get('chunked'):
            handler.send_header('Transfer-Encoding', 'chunked')
        elif not fault.get('noLength'):
            handler.send_header('Content-Length', str(total))
        handler.end_headers()
        if fault.get('chunked') or fault.get('noLength'):
            handler.close_connection = True
        if fault.get('chunked'):
            handler.wfile = _ChunkedWriter(handler.wfile)
        if 'trickle' in fault:
            _trickle(handler, f, length, extra, float(fault['trickle']), float(fault.get('trickleSeconds', 60)))
            handler.close_connection = True
            return True
        if 'closeEarly' in fault or 'resetAfter' in fault:
            end = total - int(fault['closeEarly']) if 'closeEarly' in fault else int(fault['resetAfter'])
            try:
                _send_part(handler, f, length, extra, 0, max(0, min(total, end)))
                handler.wfile.flush()
                if 'resetAfter' in fault:
                    # An abortive close: the peer sees a reset, not an end.
                    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                  struct.pack('ii', 1, 0))
                else:
                    handler.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            handler.close_connection = True
            return True
        if 'stallSeconds' in fault:
            # Promise the whole file, send half of it, then go quiet.
            try:
                _send_part(handler, f, length, extra, 0, total // 2)
                handler.wfile.flush()
                time.sleep(float(fault['stallSeconds']))
                _send_part(handler, f, length, extra, total // 2, total)
            except OSError:
                pass
            handler.close_connection = True
            return True
        _send_part(handler, f, length, extra, 0, total)
        if fault.get('chunked'):
            handler.wfile.finish()
    return True


class _ChunkedWriter:
    """The body in chunks; finish() writes the last chunk."""

    def __init__(self, raw):
        self.raw = raw

    def write(self, data):
        if len(data):
            self.raw.write(b'%x\r\n' % len(data) + bytes(data) + b'\r\n')

    def flush(self):
        self.raw.flush()

    def finish(self):
        self.raw.write(b'0\r\n\r\n')
        self.raw.flush()


def _trickle(handler, f, length, extra, rate, seconds):
    """Sends the body in pieces of a quarter second's worth at `rate` bytes
    per second, for at most `seconds`."""
    piece = max(1, int(rate / 4))
    sent = 0
    total = length + len(extra)
    deadline = time.monotonic() + seconds
    try:
        while sent < total and time.monotonic() < deadline:
            end = min(total, sent + piece)
            _send_part(handler, f, length, extra, sent, end)
            handler.wfile.flush()
            sent = end
            time.sleep(0.25)
    except OSError:
        pass


def _send_part(handler, f, length, extra, start, end):
    """Sends bytes start..end of the body: the first `length` bytes of the
    open file `f`, then `extra`."""
    if (start < length and not extra and end == length and hasattr(handler.connection, 'sendfile')
            and not isinstance(handler.wfile, _ChunkedWriter)):
        # The whole rest of the file: let the kernel copy it.
        handler.wfile.flush()
        sent = handler.connection.sendfile(f, start, length - start)
        if sent != length - start:
            raise OSError('%s: shorter than when the answer started' % f.name)
        return
    if start < length:
        f.seek(start)
        buffer = bytearray(_BLOCK)
        view = memoryview(buffer)
        left = min(end, length) - start
        while left > 0:
            n = f.readinto(view[:min(left, _BLOCK)])
            if not n:
                raise OSError('%s: shorter than when the answer started' % f.name)
            handler.wfile.write(view[:n])
            left -= n
    lo, hi = max(start, length) - length, max(end, length) - length
    if hi > lo:
        handler.wfile.write(extra[lo:hi])


def _raw_answer(handler, installed):
    """Sends the step's "answer" fault when it has one; False otherwise."""
    key = _version_key(installed)
    newer = [name for k, name in _steps() if key is not None and k > key]
    if not newer:
        return False
    fault = _manifest(newer[0]).get('answer', {})
    if 'raw' in fault:
        _send(handler, 200, fault['raw'].encode('utf-8'), 'application/json; charset=utf-8')
        return True
    if 'status' in fault:
        _send(handler, int(fault['status']), b'', 'text/plain')
        return True
    if 'stallSeconds' in fault:
        # Headers promising an answer, then nothing for that long.
        handler.send_response(200)
        handler.send_header('Content-Type', 'application/json; charset=utf-8')
        handler.send_header('Content-Length', '2')
        handler.end_headers()
        handler.close_connection = True
        try:
            handler.wfile.flush()
            time.sleep(float(fault['stallSeconds']))
            handler.wfile.write(b'{}')
        except OSError:
            pass
        return True
    if 'bytes' not in fault:
        return False
    size = int(fault['bytes'])
    endless = bool(fault.get('endless'))
    piece = (b'{"nextVersion": "' + newer[0].encode() + b'", "files": [' + b'{"name": "x"}, ' * 4096)[:_BLOCK]
    handler.send_response(200)
    handler.send_header('Content-Type', 'application/json; charset=utf-8')
    if not endless:
        handler.send_header('Content-Length', str(size))
    handler.end_headers()
    handler.close_connection = True
    sent = 0
    try:
        while endless or sent < size:
            n = len(piece) if endless else min(len(piece), size - sent)
            handler.wfile.write(piece[:n])
            sent += n
    except OSError:
        pass  # the client gave up
    return True


def handle(handler, method, path, query, body):
    if method != 'GET':
        return False
    parts = urllib.parse.unquote(path).lstrip('/').split('/')
    if len(parts) == 3 and parts[0] == 'pcClient' and parts[2] == 'updateInfo':
        if _raw_answer(handler, parts[1]):
            return True
        info = _step_info(handler, parts[1])
        if info is None:
            return False
        _send(handler, 200, json.dumps(info, ensure_ascii=False).encode('utf-8'),
              'application/json; charset=utf-8')
        return True
    if len(parts) >= 3 and parts[0] == 'updates':
        return _serve_file(handler, parts[1], '/'.join(parts[2:]))
    return False
