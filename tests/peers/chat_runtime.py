#!/usr/bin/python3
"""Stand-in for the local language-model runtime's chat-completions endpoint.

Listens on 127.0.0.1, records every request it gets and answers each from a script: a queue of
answers, then a default answer. Control endpoints under "/_control/" let a test script answers
and read the recorded requests; see tests/peers/README.md.

  /usr/bin/python3 tests/peers/chat_runtime.py [--port N] [--script FILE] [--verbose]

The first line on standard output is "listening on 127.0.0.1:PORT".
"""

import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/_control/"

# A note in the shape the drafting schema asks for.
NOTE = {
    "title": "Patient with cough",
    "summary": "Three days of dry cough without fever.",
    "timestamps": [
        {"label": "Cough history", "start_seconds": -1, "end_seconds": -1,
         "evidence": "coughing for three days"},
    ],
    "soap": {
        "subjective": "Dry cough for three days. No fever.",
        "objective": "Not documented",
        "assessment": "Likely viral upper respiratory infection.",
        "plan": "Fluids, rest, return if worse.",
    },
    "possible_cpt_codes": [
        {"code": "99213", "description": "Office visit", "rationale": "established patient",
         "confidence": "medium", "evidence": "follow-up for cough"},
    ],
    "suggested_follow_up": [
        {"action": "Recheck", "timing": "1 week", "rationale": "if cough persists"},
    ],
    "ehr_import": {
        "patient_name": "Not documented", "chief_complaint": "Cough",
        "encounter_type": "Office visit", "hpi": "Dry cough for three days.",
        "ros": "No fever.", "exam": "Not documented",
        "assessment": "Viral URI", "plan": "Supportive care",
        "orders": [], "diagnoses": ["Viral URI"], "medications": [], "allergies": [],
        "patient_instructions": ["Drink fluids"], "coding_notes": "",
        "missing_information": ["Vital signs"],
    },
    "limitations": ["No exam findings in transcript"],
}

NOTE_TEXT = json.dumps(NOTE)
BAD_UTF8_MARK = "@@INVALID-UTF8@@"

CHAT_TEXT = "I'm ready. Send the transcript, note, or patient context."

# Named answers; the keys of an answer object given with a preset override the preset's.
PRESETS = {
    "note": {"content": NOTE_TEXT},
    "note_fenced": {"content": "```json\n" + NOTE_TEXT + "\n```"},
    "wrong_shape": {"content": json.dumps({"title": "Patient with cough", "timestamps": "none"})},
    "not_json": {"content": "Here is the draft note you asked for: the patient has a cough."},
    "no_choices": {"json": {"choices": []}},
    "error_object": {"json": {"error": {"message": "model not loaded"}}},
    "invalid_utf8": {"content": json.dumps(dict(NOTE, title="Patient with cough " + BAD_UTF8_MARK))},
    "server_error": {"status": 500, "body": "runtime failure"},
    "chat": {"content": CHAT_TEXT},
    "consent_accept": {"content": json.dumps({"decision": "accept", "confidence": 0.95,
                                              "reason": "patient agreed"})},
    "consent_deny": {"content": json.dumps({"decision": "deny", "confidence": 0.95,
                                            "reason": "patient refused"})},
    "consent_unclear": {"content": json.dumps({"decision": "unclear", "confidence": 0})},
    "hangup": {"hangup": True},
}


class Runtime:
    def __init__(self):
        self.lock = threading.Lock()
        self.queue = []
        self.default = None
        self.requests = []
        self.verbose = False

    def load_script(self, doc):
        """A list of answers, or {"answers": [...], "default": answer}."""
        if isinstance(doc, list):
            doc = {"answers": doc}
        if not isinstance(doc, dict):
            raise ValueError("script must be a list of answers or an object")
        answers = doc.get("answers", [])
        if not isinstance(answers, list):
            raise ValueError('"answers" must be a list')
        for a in answers:
            resolve(a)  # refuse a bad answer now, not when a request comes
        with self.lock:
            self.queue.extend(answers)
            if "default" in doc:
                if doc["default"] is not None:
                    resolve(doc["default"])
                self.default = doc["default"]

    def reset(self):
        with self.lock:
            self.queue.clear()
            self.default = None
            self.requests.clear()

    def next_answer(self, record):
        with self.lock:
            self.requests.append(record)
            if self.queue:
                return self.queue.pop(0)
            return self.default


RUNTIME = Runtime()


def resolve(answer):
    """An answer object or a preset name, as one answer object with the preset folded in."""
    if isinstance(answer, str):
        answer = {"preset": answer}
    if not isinstance(answer, dict):
        raise ValueError("an answer is an object or a preset name")
    out = {}
    if "preset" in answer:
        if answer["preset"] not in PRESETS:
            raise ValueError("unknown preset %r" % answer["preset"])
        out.update(PRESETS[answer["preset"]])
    out.update({k: v for k, v in answer.items() if k != "preset"})
    return out


def default_answer(request_json):
    """A valid note for a drafting request, an unclear decision for a consent request, and a
    short reply for anything else."""
    props = {}
    try:
        props = request_json["response_format"]["schema"]["properties"]
    except (KeyError, TypeError):
        pass
    if isinstance(props, dict) and "soap" in props:
        return PRESETS["note"]
    if isinstance(props, dict) and "decision" in props:
        return consent_answer(request_json)
    return PRESETS["chat"]


# Words by which the default consent answer judges a transcript.
CONSENT_YES_WORDS = {"sure", "okay", "fine", "ahead", "agree"}
CONSENT_NO_WORDS = {"no", "nope", "never", "refuse"}


def consent_answer(request_json):
    """Classifies the transcript at the end of the user message by its words: an agreement word
    accepts, a refusal word denies, both or neither is unclear."""
    transcript = ""
    try:
        for m in request_json["messages"]:
            if m.get("role") == "user":
                transcript = m.get("content", "").rsplit("Patient transcript:\n", 1)[-1]
    except (KeyError, TypeError, AttributeError):
        pass
    words = set(re.findall(r"[a-z]+", transcript.lower()))
    yes, no = bool(words & CONSENT_YES_WORDS), bool(words & CONSENT_NO_WORDS)
    if yes and not no:
        return PRESETS["consent_accept"]
    if no and not yes:
        return PRESETS["consent_deny"]
    return PRESETS["consent_unclear"]


def completion_body(content, model):
    doc = {
        "id": "chatcmpl-standin",
        "object": "chat.completion",
        "created": 0,
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                     "finish_reason": "stop"}],
    }
    body = json.dumps(doc).encode()
    # An invalid UTF-8 sequence cannot be written in JSON text; it is put in as raw bytes.
    return body.replace(BAD_UTF8_MARK.encode(), b"\xff\xfe\xc3")


def answer_bytes(answer, model):
    if "body_hex" in answer:
        return bytes.fromhex(answer["body_hex"])
    if "body" in answer:
        return answer["body"].encode()
    if "json" in answer:
        return json.dumps(answer["json"]).encode()
    return completion_body(answer.get("content", ""), model)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "chat-runtime-standin"

    def log_message(self, fmt, *args):
        if RUNTIME.verbose:
            sys.stderr.write("chat_runtime: " + (fmt % args) + "\n")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self, body):
        what = self.path[len(CONTROL):]
        try:
            if self.command == "GET" and what == "requests":
                with RUNTIME.lock:
                    doc = list(RUNTIME.requests)
                return self.send(200, json.dumps(doc).encode())
            if self.command == "POST" and what == "script":
                RUNTIME.load_script(json.loads(body or b"[]"))
                return self.send(200, b"{}")
            if self.command == "POST" and what == "reset":
                RUNTIME.reset()
                return self.send(200, b"{}")
        except (ValueError, KeyError, TypeError) as e:
            return self.send(400, json.dumps({"error": str(e)}).encode())
        return self.send(404, b'{"error":"no such control endpoint"}')

    def handle_any(self):
        body = self.read_body()
        if self.path.startswith(CONTROL):
            return self.control(body)
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
            "body": body.decode("utf-8", "replace"),
        }
        request_json = None
        try:
            request_json = json.loads(body)
        except ValueError:
            pass
        answer = RUNTIME.next_answer(record)
        if answer is None:
            answer = default_answer(request_json)
        answer = resolve(answer)
        delay = answer.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if answer.get("hangup"):
            self.close_connection = True
            return
        model = request_json.get("model", "") if isinstance(request_json, dict) else ""
        try:
            self.send(answer.get("status", 200), answer_bytes(answer, model),
                      answer.get("content_type", "application/json"))
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up waiting

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if RUNTIME.verbose:
            super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    ap.add_argument("--script", help="JSON file: a list of answers, or "
                    '{"answers": [...], "default": answer}')
    ap.add_argument("--verbose", action="store_true", help="log requests to standard error")
    args = ap.parse_args()
    RUNTIME.verbose = args.verbose
    if args.script:
        with open(args.script, "rb") as f:
            RUNTIME.load_script(json.load(f))
    srv = Server(("127.0.0.1", args.port), Handler)
    print("listening on 127.0.0.1:%d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
