#!/usr/bin/python3
"""Measures a recording of keyed Morse (WAV or raw s16le, any rate, mono or stereo).

Finds the tone's frequency, the envelope and its 50 % crossings, the length of every mark and
gap, compares them with the ideal lengths for --wpm/--overall, looks for dropouts inside marks,
decodes the text itself and, as an independent check, through multimon-ng. Prints the figures and
exits non-zero with a message for every check that fails.

  /usr/bin/python3 tools/morse_analysis.py REC.wav --expect "PARIS PARIS" --wpm 20 [--overall 10]
      [--tone 650] [--tolerance-ms 0.5] [--runs] [--json FILE] [--no-multimon]

Silence before, between (with --runs) and after the sending is allowed; a recording may start
seconds before the tone. The end-to-end tests import it and call analyse() and summary().
"""

import argparse
import json
import shutil
import subprocess
import sys
import wave

import numpy as np

MORSE = {
    "A": ".-", "B": "-...", "C": "-.-.", "D": "-..", "E": ".", "F": "..-.", "G": "--.",
    "H": "....", "I": "..", "J": ".---", "K": "-.-", "L": ".-..", "M": "--", "N": "-.",
    "O": "---", "P": ".--.", "Q": "--.-", "R": ".-.", "S": "...", "T": "-", "U": "..-",
    "V": "...-", "W": ".--", "X": "-..-", "Y": "-.--", "Z": "--..",
    "0": "-----", "1": ".----", "2": "..---", "3": "...--", "4": "....-", "5": ".....",
    "6": "-....", "7": "--...", "8": "---..", "9": "----.",
    "!": "-.-.--", '"': ".-..-.", "$": "...-..-", "&": ".-...", "'": ".----.", "(": "-.--.",
    ")": "-.--.-", "+": ".-.-.", ",": "--..--", "-": "-....-", ".": ".-.-.-", "/": "-..-.",
    ":": "---...", ";": "-.-.-.", "=": "-...-", "?": "..--..", "@": ".--.-.", "_": "..--.-",
}
DECODE = {code: ch for ch, code in MORSE.items()}

RAMP_S = 0.005          # the sender's rise and fall time
EDGE_MARGIN_S = 0.004   # part of a mark next to each 50 % crossing that is still on its ramp
DROPOUT_LEVEL = 0.9     # inside a mark the envelope stays above this share of the tone level


class Failure(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Loading

def load(path, raw_rate, raw_channels):
    """Returns (samples as float64 mono, rate)."""
    if path.lower().endswith(".wav"):
        with wave.open(path, "rb") as w:
            rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
            data = w.readframes(w.getnframes())
        if width == 1:
            x = (np.frombuffer(data, dtype=np.uint8).astype(np.float64) - 128.0) / 128.0
        elif width == 2:
            x = np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768.0
        elif width == 3:
            b = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
            v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
            v = np.where(v >= 1 << 23, v - (1 << 24), v)
            x = v.astype(np.float64) / float(1 << 23)
        elif width == 4:
            x = np.frombuffer(data, dtype="<i4").astype(np.float64) / 2147483648.0
        else:
            raise Failure(f"{path}: unsupported sample width {width}")
    else:
        rate, channels = raw_rate, raw_channels
        with open(path, "rb") as f:
            data = f.read()
        data = data[: len(data) - len(data) % (2 * channels)]
        x = np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768.0
    if channels > 1:
        x = x.reshape(-1, channels)[:, 0]
    if x.size == 0:
        raise Failure(f"{path}: the recording is empty")
    return x, rate


# ---------------------------------------------------------------------------------------------
# Signal measures

def envelope(x, rate):
    """Amplitude envelope: magnitude of the analytic signal, smoothed by a centred 1 ms average.

    Both steps are symmetric in time, so the 50 % crossing of a symmetric rise or fall stays
    where it is. Zero padding keeps the FFT's wrap-around away from the ends."""
    pad = 4096
    n = x.size + 2 * pad
    nfft = 1 << (n - 1).bit_length()
    spec = np.fft.fft(np.concatenate([np.zeros(pad), x]), nfft)
    h = np.zeros(nfft)
    h[0] = 1.0
    h[1: nfft // 2] = 2.0
    h[nfft // 2] = 1.0
    env = np.abs(np.fft.ifft(spec * h))[pad: pad + x.size]
    k = max(1, int(round(rate * 0.001))) | 1
    return np.convolve(env, np.ones(k) / k, mode="same")


def crossings(env, level):
    """Times (in samples, interpolated) where env crosses level upwards and downwards."""
    above = env > level
    change = np.flatnonzero(above[1:] != above[:-1])
    ups, downs = [], []
    for i in change:
        a, b = env[i], env[i + 1]
        t = i + (level - a) / (b - a) if b != a else float(i)
        (ups if b > a else downs).append(t)
    return ups, downs


def tone_frequency(x, rate, marks):
    """Coarse peak of a long windowed FFT over the keyed stretch, refined by the slope of the
    tone's phase inside every mark (the sender's oscillator never resets, but gaps are long, so
    each mark is fitted on its own and the slopes are averaged by length)."""
    first = int(marks[0][0])
    last = int(marks[-1][1]) + 1
    seg = x[first:last] * np.hanning(last - first)
    nfft = 1 << ((last - first) * 4 - 1).bit_length()
    mag = np.abs(np.fft.rfft(seg, nfft))
    lo = int(200 * nfft / rate)
    k = lo + int(np.argmax(mag[lo:]))
    a, b, c = np.log(mag[k - 1: k + 2] + 1e-300)
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    coarse = (k + shift) * rate / nfft

    margin = int(EDGE_MARGIN_S * rate) + 2
    slopes, weights = [], []
    for start, end in marks:
        i0, i1 = int(start) + margin, int(end) - margin
        if i1 - i0 < rate * 0.01:
            continue
        n = np.arange(i0, i1)
        z = x[i0:i1] * np.exp(-2j * np.pi * coarse * n / rate)
        # Average over whole cycles of the double-frequency term by a moving sum.
        period = max(1, int(round(rate / coarse)))
        zs = np.convolve(z, np.ones(period), mode="valid")
        phase = np.unwrap(np.angle(zs))
        t = np.arange(zs.size) / rate
        slopes.append(np.polyfit(t, phase, 1)[0] / (2 * np.pi))
        weights.append(zs.size)
    if not slopes:
        return coarse
    return coarse + float(np.average(slopes, weights=weights))


# ---------------------------------------------------------------------------------------------
# Timing

def ideal_timing(wpm, overall):
    """Durations in seconds, as the sender computes them (single-precision differences are far
    below the tolerance)."""
    dot = 1.2 / wpm
    s = wpm if overall is None else min(overall, wpm)
    if s >= wpm - 0.01:
        return {"dot": dot, "dash": 3 * dot, "element_gap": dot, "letter_gap": 3 * dot,
                "word_gap": 7 * dot}
    ta = (60 * wpm - 37.2 * s) / (s * wpm)
    return {"dot": dot, "dash": 3 * dot, "element_gap": dot, "letter_gap": 3 * ta / 19,
            "word_gap": 7 * ta / 19}


def nearest(value, choices):
    """Name of the choice nearest to value on a log scale."""
    return min(choices, key=lambda kv: abs(np.log(value / kv[1])))[0]


def analyse_run(marks, gaps, ideal, rate):
    """Classifies one run's marks and gaps, decodes it and measures the errors (in ms)."""
    mark_kinds = [("dot", ideal["dot"]), ("dash", ideal["dash"])]
    gap_kinds = [("element_gap", ideal["element_gap"]), ("letter_gap", ideal["letter_gap"]),
                 ("word_gap", ideal["word_gap"])]
    text, code = "", ""
    errors = {name: [] for name in ideal}
    for i, (start, end) in enumerate(marks):
        length = (end - start) / rate
        kind = nearest(length, mark_kinds)
        code += "." if kind == "dot" else "-"
        errors[kind].append((length - ideal[kind]) * 1000)
        if i < len(gaps):
            g = gaps[i] / rate
            gkind = nearest(g, gap_kinds)
            errors[gkind].append((g - ideal[gkind]) * 1000)
            if gkind != "element_gap":
                text += DECODE.get(code, "#")
                code = ""
                if gkind == "word_gap":
                    text += " "
    text += DECODE.get(code, "#")
    return text, errors


def normalise(text):
    return " ".join(text.upper().split())


def multimon_decode(path, rate, channels):
    """multimon-ng's MORSE_CW decoder on the recording (22050 Hz mono s16le through sox), with
    two seconds of silence added after it so that the last character is flushed."""
    if path.lower().endswith(".wav"):
        src = [path]
    else:
        src = ["-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", str(channels),
               path]
    sox = subprocess.run(["sox", *src, "-t", "raw", "-r", "22050", "-e", "signed", "-b", "16",
                          "-c", "1", "-", "remix", "1", "pad", "0.5", "2"],
                         capture_output=True, check=True)
    mm = subprocess.run(["multimon-ng", "-q", "-a", "MORSE_CW", "-t", "raw", "-"],
                        input=sox.stdout, capture_output=True, check=True)
    return mm.stdout.decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------------

def analyse(recording, expect=None, wpm=20.0, overall=None, tone=None, tone_tolerance=1.0,
            tolerance_ms=0.5, rate=48000, channels=1, runs=False, multimon=True):
    """Measures `recording` (a .wav file, or raw s16le at `rate` with `channels`) against the
    sending of `expect` at `wpm` (`overall` for Farnsworth) and a `tone` in Hz; returns the figures
    and the list of failed checks (empty when all pass). Raises Failure when nothing can be
    measured."""
    raw_rate, raw_channels = rate, channels
    x, rate = load(recording, raw_rate, raw_channels)
    env = envelope(x, rate)
    peak = float(np.max(env))
    if peak < 10 ** (-50 / 20):
        raise Failure("no tone in the recording (peak level below -50 dBFS)")
    plateau = float(np.median(env[env > 0.5 * peak]))
    ups, downs = crossings(env, 0.5 * plateau)
    if not ups or not downs:
        raise Failure("no complete mark in the recording")
    # Drop a mark cut by the start or end of the recording.
    if downs[0] < ups[0]:
        downs = downs[1:]
    if len(ups) > len(downs):
        ups = ups[: len(downs)]
    marks = list(zip(ups, downs))
    if not marks:
        raise Failure("no complete mark in the recording")
    ideal = ideal_timing(wpm, overall)

    # Dropouts: inside a mark, away from its ramps, the envelope stays near the tone level.
    margin = int(EDGE_MARGIN_S * rate)
    dropouts = []
    for start, end in marks:
        inner = env[int(start) + margin: int(end) - margin]
        low = inner < DROPOUT_LEVEL * plateau
        if low.any():
            holes = np.count_nonzero(low[1:] & ~low[:-1]) + int(low[0])
            dropouts.append({"at_s": round(start / rate, 4), "count": int(holes),
                             "lowest": round(float(inner.min() / plateau), 3)})

    # Runs: with --runs, silences much longer than a word gap separate independent sendings.
    gaps_all = [marks[i + 1][0] - marks[i][1] for i in range(len(marks) - 1)]
    split = 2.0 * ideal["word_gap"] * rate if runs else float("inf")
    sendings, current = [], [0]
    for i, g in enumerate(gaps_all):
        if g > split:
            sendings.append(current)
            current = [i + 1]
        else:
            current.append(i + 1)
    sendings.append(current)

    freq = tone_frequency(x, rate, marks)
    expect = normalise(expect) if expect is not None else None
    problems = []
    report = {"rate": rate, "tone_hz": round(freq, 3), "level_dbfs": round(20 * np.log10(plateau), 2),
              "first_mark_s": round(marks[0][0] / rate, 4), "marks": len(marks), "runs": [],
              "dropouts": dropouts}

    if tone is not None and abs(freq - tone) > tone_tolerance:
        problems.append(f"tone {freq:.3f} Hz, expected {tone} Hz within {tone_tolerance} Hz")
    if dropouts:
        problems.append(f"{len(dropouts)} mark(s) with a dropout inside: {dropouts[:5]}")

    worst_all = {}
    for r, idx in enumerate(sendings):
        rmarks = [marks[i] for i in idx]
        rgaps = [gaps_all[i] for i in idx[:-1]]
        text, errors = analyse_run(rmarks, rgaps, ideal, rate)
        first = rmarks[0]
        first_len = (first[1] - first[0]) / rate
        first_kind = nearest(first_len, [("dot", ideal["dot"]), ("dash", ideal["dash"])])
        first_err = (first_len - ideal[first_kind]) * 1000
        run = {"start_s": round(first[0] / rate, 4), "text": text,
               "first_mark_error_ms": round(first_err, 3),
               "cut_first_element": bool(first_err < -tolerance_ms), "worst_ms": {},
               "breaks": 0, "shortened": 0, "lengthened": 0}
        for name, errs in errors.items():
            if errs:
                worst = max(errs, key=abs)
                run["worst_ms"][name] = round(worst, 3)
                if abs(worst) > abs(worst_all.get(name, 0.0)):
                    worst_all[name] = worst
                bad = [e for e in errs if abs(e) > tolerance_ms]
                run["shortened"] += sum(1 for e in bad if e < 0)
                run["lengthened"] += sum(1 for e in bad if e > 0)
                if bad:
                    problems.append(f"run {r + 1}: {len(bad)} {name}(s) off by more than "
                                    f"{tolerance_ms} ms (worst {worst:+.3f} ms)")
        # A break splits a mark: a gap or a mark far shorter than a dot.
        short = [m for m in rmarks if (m[1] - m[0]) / rate < 0.5 * ideal["dot"]]
        short += [g for g in rgaps if g / rate < 0.5 * ideal["dot"]]
        run["breaks"] = len(short) + sum(d["count"] for d in dropouts
                                         if first[0] / rate <= d["at_s"] <= rmarks[-1][1] / rate)
        if expect is not None and normalise(text) != expect:
            problems.append(f"run {r + 1}: decoded \"{text}\", expected \"{expect}\"")
        report["runs"].append(run)
    report["worst_ms"] = {k: round(v, 3) for k, v in worst_all.items()}
    report["ideal_ms"] = {k: round(v * 1000, 3) for k, v in ideal.items()}

    if multimon and expect is not None:
        if shutil.which("multimon-ng") is None or shutil.which("sox") is None:
            problems.append("multimon-ng or sox is not installed")
        else:
            decoded = multimon_decode(recording, rate, raw_channels)
            report["multimon"] = decoded.strip()
            got = normalise(decoded)
            # Farnsworth letter gaps are long enough that multimon-ng takes them for word gaps.
            ok = got == expect or (overall is not None and
                                   got.replace(" ", "") == expect.replace(" ", ""))
            if runs:
                ok = expect.replace(" ", "") in got.replace(" ", "")
            if not ok:
                problems.append(f"multimon-ng decoded \"{decoded.strip()}\", expected \"{expect}\"")
    return report, problems


def summary(recording, report):
    """The figures of a report, as lines to print."""
    lines = [f"{recording}: tone {report['tone_hz']} Hz, level {report['level_dbfs']} dBFS, "
             f"{report['marks']} marks from {report['first_mark_s']} s, {len(report['runs'])} run(s)",
             f"  ideal ms: {report['ideal_ms']}",
             f"  worst error ms: {report['worst_ms']}"]
    for i, run in enumerate(report["runs"]):
        lines.append(f"  run {i + 1} at {run['start_s']} s: \"{run['text']}\", first mark "
                     f"{run['first_mark_error_ms']:+.3f} ms, breaks {run['breaks']}")
    if "multimon" in report:
        lines.append(f"  multimon-ng: \"{report['multimon']}\"")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("recording", help="a .wav file, or raw signed 16-bit little-endian samples")
    p.add_argument("--expect", help="the text that was sent")
    p.add_argument("--wpm", type=float, default=20.0, help="character speed (default 20)")
    p.add_argument("--overall", type=float, help="Farnsworth overall speed")
    p.add_argument("--tone", type=float, help="expected tone in Hz")
    p.add_argument("--tone-tolerance", type=float, default=1.0, help="Hz (default 1)")
    p.add_argument("--tolerance-ms", type=float, default=0.5, help="timing tolerance (0.5)")
    p.add_argument("--rate", type=int, default=48000, help="rate of a raw recording (48000)")
    p.add_argument("--channels", type=int, default=1, help="channels of a raw recording (1)")
    p.add_argument("--runs", action="store_true",
                   help="the recording holds several sendings separated by long silences; "
                        "each must decode to --expect")
    p.add_argument("--no-multimon", dest="multimon", action="store_false",
                   help="skip the multimon-ng cross-check")
    p.add_argument("--json", help="also write the figures to this file")
    args = vars(p.parse_args())
    json_path = args.pop("json")
    try:
        report, problems = analyse(**args)
    except Failure as e:
        print(f"morse_analysis: FAIL: {e}", file=sys.stderr)
        return 1
    except (OSError, wave.Error, subprocess.CalledProcessError) as e:
        print(f"morse_analysis: FAIL: cannot analyse {args['recording']}: {e}", file=sys.stderr)
        return 1
    print(summary(args["recording"], report))
    if json_path:
        with open(json_path, "w") as f:
            json.dump(report, f, indent=1)
    for problem in problems:
        print(f"morse_analysis: FAIL: {problem}", file=sys.stderr)
    if problems:
        return 1
    print("  all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
