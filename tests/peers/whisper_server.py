#!/usr/bin/python3
"""Stand-in for whisper.cpp's whisper-server, as the live transcription client calls it.

    whisper_server.py [--host 127.0.0.1] [--port 0]

Listens on the loopback address and prints "listening on 127.0.0.1:PORT" (flushed) as its first
line, so a test can start it on port 0 and learn the port. It accepts exactly one request form:

    POST /inference
    Content-Type: multipart/form-data; boundary=...   (and Host, Content-Length; nothing else)
    parts, in this order: "file" (file name "window.wav", type application/octet-stream, a
    16 kHz 16-bit mono WAV file), "temperature" = "0.0", "response_format" = "verbose_json"

and answers 200 with a verbose JSON document: "text" (the segments' texts joined, each with a
leading space) and "segments" (each "start", "end" in seconds and "text"), recognised from the
coded speech in the WAV file (see speechcode.py); one segment per sentence. Any other path gets
404, any other method or request form 400, each with a plain-text message saying what was wrong.

Failure modes (WHISPER_SERVER_STUB or the file named by WHISPER_SERVER_STUB_FILE, read at every
request):
    status=N     answer with status N and a plain-text body (body=N sets its length in bytes;
                 204, 304 and 1xx answers have no body)
    hang         never answer; hold the connection until the client goes away
    delay=MS     wait MS milliseconds before answering
    html         answer 200 with an HTML page
    nosegments   leave "segments" out of the answer
    nonutf8      put the invalid bytes ff fe into "text" (with status=N: in place of the
                 first two bytes of the body)
    truncated    answer 200 with only the first half of the JSON document
    answer=PATH  answer 200 with the bytes of the file PATH as they are
    shift=MS     move every segment's start and end by MS milliseconds (past the window's end
                 with a positive MS, before its start with a negative one)
WHISPER_SERVER_STUB_RECORD=FILE appends one JSON line per request: method, path, header names in
order, and the parts (name, filename, content type, size, and the text of non-file parts).
WHISPER_SERVER_STUB_SAVE=DIR keeps the WAV file of every accepted request as DIR/N.wav, N
counting the requests from 1.

Answers per request: POST /_control/script with a JSON list queues one answer per coming
"/inference" request, in order; while the queue is not empty it takes the place of the mode
above. An entry is a mode text as above ("nosegments", "status=500 body=300", "hang", "" for
the plain answer) or an object {"json": DOCUMENT}, answered 200 with that document. POST
/_control/reset empties the queue and counts the requests from 1 again.
"""

import argparse
import json
import os
import select
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import speechcode  # noqa: E402

STUB = "WHISPER_SERVER_STUB"
ALLOWED_HEADERS = {"host", "content-length", "content-type"}


# The answers queued by /_control/script, and the number of accepted requests so far.
SCRIPT = []
SCRIPT_LOCK = threading.Lock()
ACCEPTED = [0]


def next_answer():
    """(document, mode): the queued document to answer with (or None) and the mode that
    applies to this request."""
    with SCRIPT_LOCK:
        if SCRIPT:
            entry = SCRIPT.pop(0)
            if isinstance(entry, dict):
                return entry["json"], {}
            return None, speechcode.parse_mode(entry)
    return None, speechcode.stub_mode(STUB)


class BadRequest(Exception):
    def __init__(self, message, status=400):
        super().__init__(message if status != 400 else
                         "whisper-server stand-in: bad request: " + message)
        self.status = status


def parse_multipart(content_type, body):
    prefix = "multipart/form-data; boundary="
    if not content_type.startswith(prefix):
        raise BadRequest("Content-Type is %r, want %r followed by a boundary" % (content_type, prefix))
    boundary = content_type[len(prefix):].strip('"').encode("latin-1")
    if not boundary:
        raise BadRequest("empty multipart boundary")
    delim = b"--" + boundary
    if not body.startswith(delim + b"\r\n"):
        raise BadRequest("body does not start with the boundary")
    end = b"\r\n" + delim + b"--\r\n"
    if not body.endswith(end):
        raise BadRequest("body does not end with the closing boundary")
    chunks = body[len(delim) + 2:len(body) - len(end)].split(b"\r\n" + delim + b"\r\n")
    parts = []
    for c in chunks:
        head, sep, data = c.partition(b"\r\n\r\n")
        if not sep:
            raise BadRequest("multipart part without a header block")
        headers = [h.decode("latin-1") for h in head.split(b"\r\n")]
        parts.append((headers, data))
    return parts


def check_parts(parts):
    want = [
        (['Content-Disposition: form-data; name="file"; filename="window.wav"',
          "Content-Type: application/octet-stream"], None),
        (['Content-Disposition: form-data; name="temperature"'], b"0.0"),
        (['Content-Disposition: form-data; name="response_format"'], b"verbose_json"),
    ]
    if len(parts) != len(want):
        raise BadRequest("want 3 multipart parts (file, temperature, response_format), got %d"
                         % len(parts))
    for i, ((headers, data), (wh, wd)) in enumerate(zip(parts, want)):
        if headers != wh:
            raise BadRequest("part %d has headers %r, want %r" % (i + 1, headers, wh))
        if wd is not None and data != wd:
            raise BadRequest("part %d holds %r, want %r" % (i + 1, data, wd))


def part_record(headers, data):
    rec = {"headers": headers, "size": len(data)}
    if not any("filename=" in h for h in headers):
        rec["value"] = data.decode("utf-8", "replace")
    return rec


def segments(words):
    groups = []
    for w in words:
        if groups and not groups[-1][-1].text[-1:] in ".?!" and w.start - groups[-1][-1].end < 1.0:
            groups[-1].append(w)
        else:
            groups.append([w])
    return [{"id": i, "seek": 0, "start": round(g[0].start, 3), "end": round(g[-1].end, 3),
             "text": "".join(" " + w.text for w in g), "tokens": [], "temperature": 0.0,
             "avg_logprob": -0.25, "compression_ratio": 1.0, "no_speech_prob": 0.01}
            for i, g in enumerate(groups)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "whisper-server-stand-in"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, ctype="text/plain; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        if status in (204, 304) or status < 200:
            body = b""
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def hold_until_client_leaves(self):
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.connection], [], [], 0.5)
            if r and not self.connection.recv(65536, 0):
                break
        self.close_connection = True

    def check_request(self, path, length, body, entry):
        """Returns the samples of the posted WAV file, or raises BadRequest."""
        if path != "/inference":
            raise BadRequest("not found: %s" % path, 404)
        if self.command != "POST":
            raise BadRequest("method %s, want POST" % self.command)
        extra = [k for k in self.headers.keys() if k.lower() not in ALLOWED_HEADERS]
        if extra:
            raise BadRequest("unexpected headers: %s" % ", ".join(extra))
        if length is None or not length.isdigit():
            raise BadRequest("want a Content-Length")
        parts = parse_multipart(self.headers.get("Content-Type", ""), body)
        entry["parts"] = [part_record(h, d) for h, d in parts]
        check_parts(parts)
        self.wav = parts[0][1]
        try:
            return speechcode.parse_wav(parts[0][1])
        except ValueError as e:
            raise BadRequest("file part is not a 16 kHz 16-bit mono WAV file: %s" % e)

    def control(self, path, body):
        if self.command != "POST":
            self.answer(405, "POST only\n")
            return
        if path == "/_control/reset":
            with SCRIPT_LOCK:
                del SCRIPT[:]
                ACCEPTED[0] = 0
            self.answer(200, "ok\n")
            return
        if path != "/_control/script":
            self.answer(404, "not found: %s\n" % path)
            return
        try:
            entries = json.loads(body.decode("utf-8"))
            if not isinstance(entries, list) or not all(
                    isinstance(e, str) or (isinstance(e, dict) and "json" in e) for e in entries):
                raise ValueError("want a list of mode texts and {\"json\": ...} objects")
        except ValueError as e:
            self.answer(400, "bad script: %s\n" % e)
            return
        with SCRIPT_LOCK:
            SCRIPT.extend(entries)
        self.answer(200, "ok\n")

    def handle_any(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length and length.isdigit() else b""
        # The path as sent: http.server folds a leading "//" into "/", which would hide a
        # doubled slash from the base address.
        parts = self.requestline.split(" ")
        path = parts[1] if len(parts) == 3 else self.path
        if path.startswith("/_control/"):
            self.control(path, body)
            return
        entry = {"method": self.command, "path": path,
                 "headers": [k for k in self.headers.keys()]}
        # The request is recorded before it is answered, so records follow the requests' order.
        try:
            pcm = self.check_request(path, length, body, entry)
        except BadRequest as e:
            speechcode.record(STUB, entry)
            self.answer(e.status, "%s\n" % e)
            return
        speechcode.record(STUB, entry)
        with SCRIPT_LOCK:
            ACCEPTED[0] += 1
            n = ACCEPTED[0]
        save = os.environ.get(STUB + "_SAVE", "")
        if save:
            with open(os.path.join(save, "%d.wav" % n), "wb") as f:
                f.write(self.wav)

        doc, mode = next_answer()
        if doc is not None:
            self.answer(200, json.dumps(doc, ensure_ascii=False), "application/json")
            return
        if "hang" in mode:
            self.hold_until_client_leaves()
            return
        if mode.get("delay"):
            time.sleep(int(mode["delay"]) / 1000)
        if "status" in mode:
            n = int(mode.get("body") or 0)
            text = ("whisper-server stand-in failure " * (n // 32 + 1))[:n] if n else \
                "whisper-server stand-in failure\n"
            data = text.encode("utf-8")
            if "nonutf8" in mode:
                data = b"\xff\xfe" + data[2:]
            self.answer(int(mode["status"]), data)
            return
        if mode.get("answer"):
            with open(mode["answer"], "rb") as f:
                self.answer(200, f.read(), "application/json")
            return
        if "html" in mode:
            self.answer(200, "<html><body><h1>Internal error</h1></body></html>", "text/html")
            return
        segs = segments(speechcode.decode(pcm))
        shift = int(mode.get("shift") or 0) / 1000
        for seg in segs:
            seg["start"] = round(seg["start"] + shift, 3)
            seg["end"] = round(seg["end"] + shift, 3)
        doc = {"task": "transcribe", "language": "english", "duration": len(pcm) / 2 / speechcode.RATE,
               "text": "".join(s["text"] for s in segs)}
        if "nosegments" not in mode:
            doc["segments"] = segs
        data = json.dumps(doc, ensure_ascii=False).encode("utf-8")
        if "nonutf8" in mode:
            data = data.replace(b'"text": "', b'"text": "\xff\xfe', 1)
        if "truncated" in mode:
            data = data[: len(data) // 2]
        self.answer(200, data, "application/json")

    do_POST = do_GET = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


def main():
    p = argparse.ArgumentParser(prog="whisper_server.py")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    if not a.host.startswith("127.") and a.host not in ("::1", "localhost"):
        p.error("the stand-in listens on loopback addresses only")
    srv = ThreadingHTTPServer((a.host, a.port), Handler)
    srv.daemon_threads = True
    host, port = srv.server_address[:2]
    sys.stdout.write("listening on %s:%d\n" % (host, port))
    sys.stdout.flush()
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
