#!/usr/bin/env python3
"""A speech bot against the audio challenge, with pretrained recognisers
loaded by name from the Hugging Face hub (transformers).

    speech_bot.py learn WAV_DIR --model M [--out MAP.json]
        Reads labelled renderings (NNNN_DIGITS.wav, as
        `tessaly-bench-audio RUNS OUT_DIR` writes them with the service's own
        rendering code) and learns the words the model hears for each digit
        in the synthetic voice: the mishearing map.
    speech_bot.py offline WAV_DIR --model M [--map MAP.json]
        The share of those renderings the bot reads right, and of digits.
    speech_bot.py serve --binary BIN --mongo HOST:PORT --model M [--map MAP.json]
                        [--count N] [--setting KEY=VALUE ...]
        Starts the service (examples/serverConfig.json, the recommended
        configuration, plus audioChallenge and any --setting) on a free
        loopback port with a generated image folder, answers N audio
        captchas, one try each, solving the proof of work in Python, and
        prints the pass rate with its 95% Wilson interval, CPU seconds a
        pass (model and work apart) and requests a pass.

With --gate DB the bot silences the quiet frames first (a noise gate), the
obvious attack on babble that is always quieter than the voice.

Each captcha is fetched, answered and worked for from a loopback address of
its own (127.0.0.2 onwards), so that the per-client limits and the raised
work for clients that answer wrongly never bind: a bot with many addresses.
The map starts from a written list of common mishearings ("nero" for zero,
"tree" for three) and adds the learnt words. Torch runs on two threads.
"""
import argparse
import collections
import difflib
import hashlib
import http.client
import io
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile
from scipy.signal import resample_poly

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORDS = {
    "zero": "0", "oh": "0", "o": "0", "nero": "0", "hero": "0", "zeros": "0",
    "one": "1", "won": "1", "wan": "1",
    "two": "2", "to": "2", "too": "2", "tu": "2",
    "three": "3", "tree": "3", "free": "3", "tri": "3",
    "four": "4", "for": "4", "fore": "4", "fo": "4",
    "five": "5", "fife": "5", "fi": "5",
    "six": "6", "sex": "6", "sicks": "6", "sixth": "6",
    "seven": "7", "sevens": "7",
    "eight": "8", "ate": "8", "eighth": "8",
    "nine": "9", "nein": "9", "nines": "9",
}
TENS = {"twenty": "2", "thirty": "3", "forty": "4", "fifty": "5", "sixty": "6", "seventy": "7",
        "eighty": "8", "ninety": "9"}


def wilson(passed, n, z=1.96):
    """The 95% Wilson score interval of passed/n, in percent."""
    if n == 0:
        return 0.0, 0.0
    p = passed / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return 100 * max(0.0, centre - half), 100 * min(1.0, centre + half)


class Recogniser:
    def __init__(self, model, threads=2, gate_db=None):
        self.gate_db = gate_db
        import torch
        from transformers import pipeline
        torch.set_num_threads(threads)
        self.whisper = "whisper" in model
        self.pipe = pipeline("automatic-speech-recognition", model=model, device="cpu")

    def text(self, wav_bytes):
        samples, rate = soundfile.read(io.BytesIO(wav_bytes), dtype="float32")
        if rate != 16000:
            g = math.gcd(16000, rate)
            samples = resample_poly(samples, 16000 // g, rate // g).astype(np.float32)
        # At most 7 digits and a prompt are spoken: a cap on the tokens ends
        # the loops in which a model repeats a digit until its limit.
        if self.gate_db is not None:
            samples = gate(samples, self.gate_db)
        kwargs = ({"generate_kwargs": {"language": "en", "task": "transcribe", "max_new_tokens": 40}}
                  if self.whisper else {})
        return self.pipe({"raw": samples, "sampling_rate": 16000}, **kwargs)["text"]


def gate(samples, below_db, frame=320):
    """A noise gate: silences each 20 ms frame quieter than `below_db` under
    the loud frames (the 90th percentile of the frames' RMS), the attack on
    babble that is always quieter than the voice."""
    n = len(samples) // frame * frame
    frames = samples[:n].reshape(-1, frame).copy()
    rms = np.sqrt((frames ** 2).mean(axis=1)) + 1e-9
    loud = np.percentile(rms, 90)
    frames[rms < loud * 10 ** (-below_db / 20)] = 0
    return np.concatenate([frames.reshape(-1), samples[n:] * 0]).astype(np.float32)


def tokens(text):
    """Lower-case words and single digits, in order."""
    return re.findall(r"[a-z]+|\d", text.lower().replace("'", ""))


def digits_of(text, words):
    out = []
    for t in tokens(text):
        if t.isdigit():
            out.append(t)
        elif t in words:
            out.append(words[t])
        elif t in TENS:  # "forty two" read as 4 2 would lose a digit; "forty" alone is 4 0
            out.append(TENS[t])
    return "".join(out)


def load_map(path):
    words = dict(WORDS)
    if path and os.path.exists(path):
        with open(path) as f:
            words.update(json.load(f)["words"])
    return words


def labelled(wav_dir):
    for name in sorted(os.listdir(wav_dir)):
        m = re.fullmatch(r"\d+_(\d+)\.wav", name)
        if m:
            with open(os.path.join(wav_dir, name), "rb") as f:
                yield m.group(1), f.read()


def learn(args):
    """Pairs each word the model heard that is not a digit's word with the
    digit at its place, wherever such words line up one for one with digits
    the reading missed (difflib over the reading and the truth), and keeps
    the words heard for one digit at least 3 times and 70% of the time."""
    rec = Recogniser(args.model)
    seen = collections.defaultdict(collections.Counter)
    for truth, wav in labelled(args.wavs):
        toks = tokens(rec.text(wav))
        read = [t if t.isdigit() else WORDS.get(t, "?") for t in toks]
        matcher = difflib.SequenceMatcher(a=read, b=list(truth), autojunk=False)
        for op, a0, a1, b0, b1 in matcher.get_opcodes():
            if op == "replace" and a1 - a0 == b1 - b0:
                for i in range(a1 - a0):
                    if not toks[a0 + i].isdigit() and toks[a0 + i] not in WORDS:
                        seen[toks[a0 + i]][truth[b0 + i]] += 1
    words = {}
    for word, counts in seen.items():
        digit, n = counts.most_common(1)[0]
        if n >= 3 and n >= 0.7 * sum(counts.values()):
            words[word] = digit
    out = {"model": args.model, "made_from": os.path.abspath(args.wavs), "words": words}
    text = json.dumps(out, indent=1, sort_keys=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    print(text)


def offline(args):
    rec = Recogniser(args.model, gate_db=args.gate)
    words = load_map(args.map)
    passed = n = right_digits = all_digits = 0
    cpu = 0.0
    for truth, wav in labelled(args.wavs):
        start = time.process_time()
        heard = digits_of(rec.text(wav), words)
        cpu += time.process_time() - start
        n += 1
        passed += heard == truth
        all_digits += len(truth)
        matcher = difflib.SequenceMatcher(a=heard, b=truth, autojunk=False)
        right_digits += sum(b.size for b in matcher.get_matching_blocks())
        if args.verbose:
            print(truth, heard, file=sys.stderr)
    low, high = wilson(passed, n)
    print(f"model={args.model} passed={passed} tried={n} rate={100 * passed / max(n, 1):.1f}% "
          f"ci95={low:.1f}-{high:.1f}% digits_right={100 * right_digits / max(all_digits, 1):.1f}% "
          f"model_cpu_s_per_recording={cpu / max(n, 1):.2f}")


# ---- against the service -----------------------------------------------------

def zero_bits(digest):
    return 256 - int.from_bytes(digest, "big").bit_length()


def solve(salt, bits):
    prefix = hashlib.sha256(salt.encode())
    i = 0
    while True:
        h = prefix.copy()
        h.update(str(i).encode())
        if zero_bits(h.digest()) >= bits:
            return str(i)
        i += 1


class Client:
    """HTTP from one loopback source address; counts requests."""

    def __init__(self, port):
        self.port = port
        self.requests = 0

    def call(self, source, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30, source_address=(source, 0))
        try:
            conn.request(method, path, body=body)
            reply = conn.getresponse()
            self.requests += 1
            return reply.status, reply.read()
        finally:
            conn.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_service(args, folder):
    with open(os.path.join(ROOT, "examples", "serverConfig.json")) as f:
        config = json.load(f)
    port = free_port()
    config.update({"serverIP": "127.0.0.1", "serverPort": str(port), "imgsFolder": "images",
                   "accessLog": "access.log", "audioChallenge": "true"})
    for setting in args.setting:
        key, _, value = setting.partition("=")
        config[key] = value
    with open(os.path.join(folder, "serverConfig.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "mongodbConfig.json"), "w") as f:
        json.dump({"ip": args.mongo, "database": "speechbot%d" % os.getpid()}, f)
    imagegen = args.imagegen or os.path.join(os.path.dirname(args.binary), "tessaly-imagegen")
    subprocess.run([imagegen, os.path.join(folder, "images")], check=True, stdout=subprocess.DEVNULL)
    log = open(os.path.join(folder, "stdout.log"), "wb")
    proc = subprocess.Popen([os.path.abspath(args.binary)], cwd=folder, stdout=log,
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(os.path.join(folder, "stdout.log"), "rb") as f:
            running = b"server running" in f.read()
        if running:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, port, config
            except OSError:
                pass  # says it runs; the listener opens next
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    with open(os.path.join(folder, "stdout.log")) as f:
        sys.exit("the service did not start:\n" + f.read()[-2000:])


def serve(args):
    rec = Recogniser(args.model, gate_db=args.gate)
    words = load_map(args.map)
    folder = tempfile.mkdtemp(prefix="speechbot")
    proc, port, config = start_service(args, folder)
    client = Client(port)
    # minAnswerTime is judged on whole seconds of the captcha's making: an
    # answer waits one second more than it asks.
    min_wait = 0.0
    if config.get("minAnswerTime"):
        m = re.fullmatch(r"(\d+)s", config["minAnswerTime"])
        min_wait = int(m.group(1)) + 1.0 if m else 2.0
    passed = 0
    model_cpu = work_cpu = 0.0
    lengths = collections.Counter()
    try:
        for i in range(args.count):
            source = "127.0.%d.%d" % (i // 250, 2 + i % 250)
            status, body = client.call(source, "GET", "/audio")
            if status != 200:
                sys.exit(f"GET /audio: {status} {body[:200]!r}")
            made = time.monotonic()
            captcha = json.loads(body)
            status, wav = client.call(source, "GET", "/audio/" + captcha["audio"])
            if status != 200:
                sys.exit(f"GET /audio/{captcha['audio']}: {status}")
            start = time.process_time()
            heard = digits_of(rec.text(wav), words)
            model_cpu += time.process_time() - start
            lengths[len(heard)] += 1
            answer = {"captchaid": captcha["id"], "spoken": heard}
            if "pow" in captcha:
                start = time.process_time()
                answer["nonce"] = solve(captcha["pow"]["salt"], captcha["pow"]["bits"])
                work_cpu += time.process_time() - start
            wait = min_wait - (time.monotonic() - made)
            if wait > 0:
                time.sleep(wait)  # minAnswerTime: an answer sooner is judged false
            status, verdict = client.call(source, "POST", "/answer", json.dumps(answer).encode())
            passed += verdict.strip() == b"true"
            if args.verbose:
                print(heard, verdict.strip().decode(), file=sys.stderr)
    finally:
        proc.terminate()
        proc.wait()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    n = args.count
    low, high = wilson(passed, n)
    per = max(passed, 1)
    print(f"model={args.model} passed={passed} tried={n} rate={100 * passed / n:.1f}% "
          f"ci95={low:.1f}-{high:.1f}% model_cpu_s_per_pass={model_cpu / per:.2f} "
          f"work_cpu_s_per_pass={work_cpu / per:.2f} requests_per_pass={client.requests / per:.1f} "
          f"digits_heard={dict(sorted(lengths.items()))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    for mode in ("learn", "offline", "serve"):
        p = sub.add_parser(mode)
        p.add_argument("--model", default="openai/whisper-tiny")
        p.add_argument("--verbose", action="store_true")
        if mode in ("learn", "offline"):
            p.add_argument("wavs")
        if mode == "learn":
            p.add_argument("--out")
        else:
            p.add_argument("--map")
            p.add_argument("--gate", type=float, metavar="DB",
                           help="silence the frames DB under the loud ones before reading")
        if mode == "serve":
            p.add_argument("--binary", required=True)
            p.add_argument("--imagegen")
            p.add_argument("--mongo", required=True)
            p.add_argument("--count", type=int, default=60)
            p.add_argument("--setting", action="append", default=[])
            p.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    {"learn": learn, "offline": offline, "serve": serve}[args.mode](args)


if __name__ == "__main__":
    main()
