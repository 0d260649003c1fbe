#!/usr/bin/python3
"""Stand-in for whisper.cpp's whisper-cli, as the final transcription pass runs it.

Accepts exactly

    whisper-cli -m MODEL -f WAV -l en -oj -of BASE --no-prints [-ml 1 -sow]

(MODEL must be an existing file, WAV a 16 kHz 16-bit mono WAV file) and writes BASE.json with
a "transcription" list whose entries hold "offsets" ({"from", "to"} in milliseconds) and "text".
The words come from the coded speech in the WAV file (see speechcode.py): with "-ml 1 -sow" one
entry per word, otherwise one entry per sentence (words up to one ending in ".", "?" or "!", or
up to a pause of a second). Anything else on the command line fails with status 2.

Failure modes (WHISPER_CLI_STUB or the file named by WHISPER_CLI_STUB_FILE):
    exit=N       print an error to standard error and exit with status N (default 1)
    spew=N       print N bytes to standard output, then exit 1 (or with exit=N's status)
    hang         ignore SIGTERM, leave a helper that ignores it too, never end
    nojson       exit 0 without writing the result file
    truncated    write only the first half of the result file
    badoffsets   write "from" as 12.5 (not an integer)
    nonutf8      put the invalid bytes ff fe into the first entry's text (with spew=N: in
                 place of the first two bytes of the output)
    notranscription  write a JSON object without "transcription"
WHISPER_CLI_STUB_RECORD=FILE appends {"argv": [...], "cwd": ...} per run.
WHISPER_CLI_STUB_PIDS=FILE: with hang, receives "PID HELPER_PID" once the helper runs.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import speechcode  # noqa: E402

STUB = "WHISPER_CLI_STUB"


def usage(msg):
    sys.stderr.write("whisper-cli stand-in: %s\nargs: %r\n" % (msg, sys.argv[1:]))
    sys.stderr.write("want: -m MODEL -f WAV -l en -oj -of BASE --no-prints [-ml 1 -sow]\n")
    sys.exit(2)


def parse(args):
    if len(args) not in (10, 13):
        usage("want 10 or 13 arguments, got %d" % len(args))
    fixed = [(0, "-m"), (2, "-f"), (4, "-l"), (5, "en"), (6, "-oj"), (7, "-of"), (9, "--no-prints")]
    for i, want in fixed:
        if args[i] != want:
            usage("argument %d is %r, want %r" % (i + 1, args[i], want))
    words = len(args) == 13
    if words and args[10:] != ["-ml", "1", "-sow"]:
        usage("arguments 11 to 13 are %r, want ['-ml', '1', '-sow']" % args[10:])
    return args[1], args[3], args[8], words


def stamp(ms):
    h, ms = divmod(ms, 3600000)
    m, ms = divmod(ms, 60000)
    s, ms = divmod(ms, 1000)
    return "%02d:%02d:%02d,%03d" % (h, m, s, ms)


def entries(words, per_word):
    groups = []
    for w in words:
        if per_word or not groups:
            groups.append([w])
            continue
        last = groups[-1][-1]
        if last.text[-1:] in ".?!" or w.start - last.end >= 1.0:
            groups.append([w])
        else:
            groups[-1].append(w)
    out = []
    for g in groups:
        a, b = round(g[0].start * 1000), round(g[-1].end * 1000)
        out.append({"timestamps": {"from": stamp(a), "to": stamp(b)},
                    "offsets": {"from": a, "to": b},
                    "text": "".join(" " + w.text for w in g)})
    return out


def main():
    model, wav, base, per_word = parse(sys.argv[1:])
    speechcode.record(STUB, {"argv": sys.argv[1:], "cwd": os.getcwd()})
    mode = speechcode.stub_mode(STUB)
    status = int(mode.get("exit") or 1)
    if "hang" in mode:
        speechcode.hang_forever(os.environ.get(STUB + "_PIDS", ""))
    if "spew" in mode:
        n = int(mode["spew"] or 1000)
        data = ("whisper-cli stand-in output " * (n // 28 + 1))[:n].encode("utf-8")
        if "nonutf8" in mode:
            data = b"\xff\xfe" + data[2:]
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        sys.exit(status)
    if "exit" in mode:
        sys.stderr.write("error: whisper-cli stand-in told to fail with status %d\n" % status)
        sys.exit(status)
    if not os.path.isfile(model):
        sys.stderr.write("error: failed to load model '%s'\n" % model)
        sys.exit(1)
    try:
        pcm = speechcode.read_wav(wav)
    except (OSError, ValueError) as e:
        sys.stderr.write("error: failed to read audio file '%s': %s\n" % (wav, e))
        sys.exit(1)
    if "nojson" in mode:
        sys.exit(0)

    doc = {
        "systeminfo": "whisper-cli stand-in",
        "model": {"type": "stand-in", "file": model},
        "params": {"language": "en", "translate": False, "max_len": 1 if per_word else 0,
                   "split_on_word": per_word},
        "result": {"language": "en"},
        "transcription": entries(speechcode.decode(pcm), per_word),
    }
    if "badoffsets" in mode and doc["transcription"]:
        doc["transcription"][0]["offsets"]["from"] = 12.5
    if "notranscription" in mode:
        del doc["transcription"]
    data = json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8")
    if "nonutf8" in mode and doc.get("transcription"):
        first = json.dumps(doc["transcription"][0]["text"], ensure_ascii=False).encode("utf-8")
        data = data.replace(first, first[:-1] + b"\xff\xfe\"", 1)
    if "truncated" in mode:
        data = data[: len(data) // 2]
    with open(base + ".json", "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
