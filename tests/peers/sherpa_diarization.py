#!/usr/bin/python3
"""Stand-in for sherpa-onnx's offline speaker-diarization program, as the diarizer runs it.

Accepts exactly these six arguments, in this order:

    --segmentation.pyannote-model=FILE  --segmentation.num-threads=N
    --embedding.model=FILE              --embedding.num-threads=N   (the same N)
    --clustering.num-clusters=K  or  --clustering.cluster-threshold=X.XXX (three decimals)
    WAV                                 (a 16 kHz 16-bit mono WAV file)

Both model files must exist: a missing one prints "error: model not found: FILE" and blank lines
to standard error and exits 1. Any other command line fails with status 2.

Standard output holds a few banner and progress lines and one line per speaker segment,
"START -- END speaker_NN" (seconds with three decimals), in time order. Speakers are the voices
of the coded speech in the WAV file (see speechcode.py): clusters are numbered in order of
first appearance; with num-clusters K, voices beyond the K-th share cluster K-1. Consecutive
words of one cluster less than half a second apart form one segment.

Failure modes (SHERPA_DIAR_STUB or the file named by SHERPA_DIAR_STUB_FILE):
    exit=N       print an error and blank lines to standard error, exit with status N (default 1)
    hang         ignore SIGTERM, leave a helper that ignores it too, never end
    nonutf8      end standard error with a line holding the invalid bytes ff fe, exit 1
    longline     print a line of 4 MiB + 1 bytes before the segment lines, exit 0
    nosegments   print only the banner and progress lines, exit 0
    garbage      print lines that almost look like segments (bad numbers, a speaker number too
                 large for an integer) before the real ones, exit 0
SHERPA_DIAR_STUB_RECORD=FILE appends {"argv": [...], "ld_library_path": value or null} per run;
SHERPA_DIAR_STUB_COPY=FILE receives a copy of the WAV file it was given.
SHERPA_DIAR_STUB_READY=FILE is created once the banner lines are on standard error, before any
failure mode acts, so a test can tell whether the stand-in got that far.
"""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import speechcode  # noqa: E402

STUB = "SHERPA_DIAR_STUB"


def usage(msg):
    sys.stderr.write("sherpa diarization stand-in: %s\nargs: %r\n" % (msg, sys.argv[1:]))
    sys.exit(2)


def parse(args):
    if len(args) != 6:
        usage("want 6 arguments, got %d" % len(args))
    pats = [
        r"--segmentation\.pyannote-model=(.+)",
        r"--segmentation\.num-threads=([1-9][0-9]*)",
        r"--embedding\.model=(.+)",
        r"--embedding\.num-threads=([1-9][0-9]*)",
        r"--clustering\.(num-clusters=[1-9][0-9]*|cluster-threshold=[0-9]+\.[0-9]{3})",
    ]
    vals = []
    for i, pat in enumerate(pats):
        m = re.fullmatch(pat, args[i])
        if not m:
            usage("argument %d is %r, want the form %r" % (i + 1, args[i], pat))
        vals.append(m.group(1))
    if vals[1] != vals[3]:
        usage("segmentation and embedding threads differ: %s and %s" % (vals[1], vals[3]))
    if args[5].startswith("-"):
        usage("the last argument must be the WAV file, got %r" % args[5])
    key, _, value = vals[4].partition("=")
    clusters = int(value) if key == "num-clusters" else 0
    return vals[0], vals[2], clusters, args[5]


def segments(words, max_clusters):
    cluster_of = {}
    segs = []
    for w in words:
        if w.voice not in cluster_of:
            n = len(cluster_of)
            cluster_of[w.voice] = n if not max_clusters or n < max_clusters else max_clusters - 1
        c = cluster_of[w.voice]
        if segs and segs[-1][2] == c and w.start - segs[-1][1] < 0.5:
            segs[-1][1] = w.end
        else:
            segs.append([w.start, w.end, c])
    return segs


def main():
    seg_model, emb_model, clusters, wav = parse(sys.argv[1:])
    speechcode.record(STUB, {"argv": sys.argv[1:], "ld_library_path": os.environ.get("LD_LIBRARY_PATH")})
    mode = speechcode.stub_mode(STUB)
    out, err = sys.stdout, sys.stderr
    err.write("sherpa diarization stand-in\nloading models\n")
    err.flush()
    ready = os.environ.get(STUB + "_READY", "")
    if ready:
        open(ready, "w").close()
    if "hang" in mode:
        speechcode.hang_forever()
    if "exit" in mode:
        err.write("error: stand-in told to fail\n\n  \n")
        sys.exit(int(mode["exit"] or 1))
    if "nonutf8" in mode:
        err.flush()
        sys.stderr.buffer.write(b"error: bad bytes \xff\xfe here\n\n")
        sys.exit(1)
    for m in (seg_model, emb_model):
        if not os.path.isfile(m):
            err.write("error: model not found: %s\n\n\n" % m)
            sys.exit(1)
    try:
        pcm = speechcode.read_wav(wav)
    except (OSError, ValueError) as e:
        err.write("error: cannot read %s: %s\n\n" % (wav, e))
        sys.exit(1)
    copy = os.environ.get(STUB + "_COPY", "")
    if copy:
        shutil.copyfile(wav, copy)

    out.write("Started\nDuration : %.3f s\n" % (len(pcm) / 2 / speechcode.RATE))
    if "longline" in mode:
        out.write("x" * (4 * 1024 * 1024 + 1) + "\n")
    if "garbage" in mode:
        out.write("1.0 -- 2.0 speaker_99999999999999999999\n")
        out.write("1.0 - 2.0 speaker_1\n")
        out.write("-1.0 -- 2.0 speaker_1\n")
        out.write("1.0 -- 2.0 speaker_x\n")
    if "nosegments" not in mode:
        for s, e, c in segments(speechcode.decode(pcm), clusters):
            out.write("%.3f -- %.3f speaker_%02d\r\n" % (s, e, c))
    out.write("progress 100.00%\nElapsed seconds: 0.010 s\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
