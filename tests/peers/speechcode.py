#!/usr/bin/python3
"""Coded speech: audio that the speech stand-ins "recognise" exactly.

A text is written into 16 kHz, 16-bit mono PCM so that the whisper and diarization stand-ins can
read it back with exact words, times and voices. Every UTF-8 byte of a word becomes a run of
identical samples (40 ms by default) of value

    2000 + 6000 * voice + 20 * byte        (voice 0 to 3)

with the sign alternating from byte to byte, so that equal neighbouring bytes stay apart. Words
are separated by silence (200 ms by default). A run of at least 16 equal samples whose value
fits this formula is one byte; anything else (silence, noise, real speech) ends a word. The
voice of a word is the voice of its first byte, which is how the diarization stand-in tells
speakers apart.

Audio without any coded byte that is not silent is heard as one made-up word per whole second
("alpha", "bravo", ...), so a plain tone still yields a deterministic transcript.

Command line (for tests and tools):

    speechcode.py encode [--voice N] [--char-ms MS] [--gap-ms MS] [--lead-ms MS]
                         [--tail-ms MS] [--wav] TEXT  > out.pcm   (or out.wav with --wav)
    speechcode.py decode FILE.wav|FILE.pcm     prints "start end voice text" per word
"""

import array
import json
import os
import re
import struct
import sys

RATE = 16000
BASE = 2000
BAND = 6000
STEP = 20
VOICES = 4
MIN_RUN = 16

FALLBACK_WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                  "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"]


def code_value(voice, byte):
    return BASE + BAND * voice + STEP * byte


def encode(text, voice=0, char_ms=40, gap_ms=200, lead_ms=0, tail_ms=0):
    """Returns the PCM bytes (little-endian) of text spoken in the given voice."""
    if not 0 <= voice < VOICES:
        raise ValueError("voice must be 0 to %d" % (VOICES - 1))
    per_byte = RATE * char_ms // 1000
    gap = RATE * gap_ms // 1000
    out = array.array("h", [0] * (RATE * lead_ms // 1000))
    for wi, word in enumerate(text.split()):
        if wi:
            out.extend([0] * gap)
        for i, b in enumerate(word.encode("utf-8")):
            v = code_value(voice, b)
            out.extend([v if i % 2 == 0 else -v] * per_byte)
    out.extend([0] * (RATE * tail_ms // 1000))
    if sys.byteorder == "big":
        out.byteswap()
    return out.tobytes()


def _decode_value(v):
    m = abs(v)
    if m < BASE:
        return None
    k = m - BASE
    voice, r = divmod(k, BAND)
    if voice >= VOICES or r % STEP or r // STEP > 255:
        return None
    return voice, r // STEP


class Word:
    def __init__(self, start, end, voice, text):
        self.start, self.end, self.voice, self.text = start, end, voice, text

    def __repr__(self):
        return "Word(%.3f, %.3f, %d, %r)" % (self.start, self.end, self.voice, self.text)


def decode(pcm, fallback=True):
    """Returns the words of coded PCM, in time order."""
    pcm = pcm[: len(pcm) - len(pcm) % 2]
    words = []
    cur = None  # [start_sample, end_sample, voice, bytearray]
    audible = False

    def close():
        nonlocal cur
        if cur is not None:
            text = bytes(cur[3]).decode("utf-8", "replace")
            words.append(Word(cur[0] / RATE, cur[1] / RATE, cur[2], text))
            cur = None

    # Runs of equal samples; every match starts at an even offset.
    for m in re.finditer(rb"(..)\1*", pcm, re.S):
        start, end = m.start() // 2, m.end() // 2
        (v,) = struct.unpack("<h", m.group(1))
        if v != 0:
            audible = True
        code = _decode_value(v) if end - start >= MIN_RUN else None
        if code is None:
            close()
            continue
        voice, byte = code
        if cur is None:
            cur = [start, end, voice, bytearray()]
        cur[1] = end
        cur[3].append(byte)
    close()
    if not words and audible and fallback:
        seconds = len(pcm) // 2 // RATE
        for k in range(seconds):
            words.append(Word(float(k), k + 0.8, 0, FALLBACK_WORDS[k % len(FALLBACK_WORDS)]))
    return words


def read_wav(path):
    """Returns the samples of a 16 kHz, 16-bit mono PCM WAV file; raises ValueError otherwise."""
    with open(path, "rb") as f:
        return parse_wav(f.read())


def parse_wav(data):
    """Returns the samples of 16 kHz, 16-bit mono PCM WAV bytes; raises ValueError otherwise."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF/WAVE file")
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            if len(body) < 16:
                raise ValueError("short fmt chunk")
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            if fmt is None:
                raise ValueError("data chunk before fmt chunk")
            tag, channels, rate, byte_rate, align, bits = fmt
            if (tag, channels, rate, bits) != (1, 1, RATE, 16) or byte_rate != RATE * 2 or align != 2:
                raise ValueError("want 16000 Hz 16-bit mono PCM, got format %d, %d channels, "
                                 "%d Hz, %d bits" % (tag, channels, rate, bits))
            if len(body) < size:
                raise ValueError("data chunk holds %d bytes, header says %d" % (len(body), size))
            return body
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def wav_bytes(pcm):
    return (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16) + b"data" +
            struct.pack("<I", len(pcm)) + pcm)


# Failure modes shared by the stand-ins: the value of the variable NAME, or the contents of the
# file named by NAME_FILE when that file exists and is not empty (read at every run or request,
# so a test can switch modes while the server under test keeps running). The value is a list of
# "key" or "key=value" tokens separated by blanks or commas, e.g. "status=500 body=1000".
def stub_mode(name):
    text = ""
    path = os.environ.get(name + "_FILE", "")
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read().strip()
        except FileNotFoundError:
            pass
    if not text:
        text = os.environ.get(name, "")
    return parse_mode(text)


def parse_mode(text):
    """The mode dict of a text of "key" or "key=value" tokens."""
    mode = {}
    for tok in re.split(r"[\s,]+", text.strip()):
        if tok:
            key, _, value = tok.partition("=")
            mode[key] = value
    return mode


def record(name, entry):
    """Appends entry as one JSON line to the file named by NAME_RECORD, when it is set."""
    path = os.environ.get(name + "_RECORD", "")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def hang_forever(pids_path=""):
    """Ignores SIGTERM, leaves a helper process that ignores it too, and never returns.

    With pids_path, writes "PID HELPER_PID" and a line feed there once the helper runs."""
    import signal
    import subprocess
    import time
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    helper = subprocess.Popen(["sleep", "3600"])  # inherits the ignored SIGTERM and the pipes
    if pids_path:
        with open(pids_path, "w", encoding="utf-8") as f:
            f.write("%d %d\n" % (os.getpid(), helper.pid))
    while True:
        time.sleep(3600)


def main(argv):
    import argparse
    p = argparse.ArgumentParser(prog="speechcode.py")
    sub = p.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("encode")
    e.add_argument("--voice", type=int, default=0)
    e.add_argument("--char-ms", type=int, default=40)
    e.add_argument("--gap-ms", type=int, default=200)
    e.add_argument("--lead-ms", type=int, default=0)
    e.add_argument("--tail-ms", type=int, default=0)
    e.add_argument("--wav", action="store_true")
    e.add_argument("text")
    d = sub.add_parser("decode")
    d.add_argument("file")
    a = p.parse_args(argv)
    if a.cmd == "encode":
        pcm = encode(a.text, a.voice, a.char_ms, a.gap_ms, a.lead_ms, a.tail_ms)
        sys.stdout.buffer.write(wav_bytes(pcm) if a.wav else pcm)
        return 0
    if a.file.endswith(".wav"):
        pcm = read_wav(a.file)
    else:
        with open(a.file, "rb") as f:
            pcm = f.read()
    for w in decode(pcm):
        print("%.3f %.3f %d %s" % (w.start, w.end, w.voice, w.text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
