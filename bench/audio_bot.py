#!/usr/bin/env python3
"""An audio bot against the audio challenge: fetches COUNT audio captchas
from the service at URL, reads each recording with pocketsphinx (Debian's
off-the-shelf recogniser) restricted to a grammar of digits, and answers
with what it heard. With FETCHES above 1 it fetches each recording up to
that many times (until the service refuses one), reads every copy and
answers with the digit heard most often at each place, among the readings
of the count of digits read most often. Prints "passed=P tried=N fetched=F" (F: recordings read).
    bench/audio_bot.py URL COUNT [FETCHES]
"""
import collections
import json
import urllib.error
import os
import struct
import subprocess
import sys
import tempfile
import urllib.request
import wave

WORDS = {"zero": "0", "oh": "0", "one": "1", "two": "2", "three": "3", "four": "4", "five": "5",
         "six": "6", "seven": "7", "eight": "8", "nine": "9"}
GRAMMAR = """#JSGF V1.0;
grammar digits;
public <digits> = <digit>+;
<digit> = zero | oh | one | two | three | four | five | six | seven | eight | nine;
"""
MODEL = "/usr/share/pocketsphinx/model/en-us"


def to_16k(source, target):
    """The recogniser's models are for 16 kHz: linear interpolation of the mono samples."""
    with wave.open(source) as w:
        rate = w.getframerate()
        data = w.readframes(w.getnframes())
    s = struct.unpack("<%dh" % (len(data) // 2), data)
    out = []
    for i in range(int(len(s) * 16000 / rate)):
        x = i * rate / 16000
        j = int(x)
        b = s[j + 1] if j + 1 < len(s) else s[j]
        out.append(int(s[j] + (b - s[j]) * (x - j)))
    with wave.open(target, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack("<%dh" % len(out), *out))


def hear(grammar, raw, wav16):
    """The digits pocketsphinx hears in the WAV file `raw`."""
    to_16k(raw, wav16)
    heard = subprocess.run(
        ["pocketsphinx_continuous", "-infile", wav16, "-jsgf", grammar, "-hmm", os.path.join(MODEL, "en-us"),
         "-dict", os.path.join(MODEL, "cmudict-en-us.dict"), "-logfn", "/dev/null"],
        capture_output=True, text=True, check=False).stdout
    return "".join(WORDS.get(w, "") for w in heard.split())


def vote(readings):
    """The most common digit at each place among the readings of the most
    common length (a recording speaks 5 to 7 digits, or 6)."""
    if not readings:
        return ""
    length = collections.Counter(len(r) for r in readings).most_common(1)[0][0]
    same = [r for r in readings if len(r) == length]
    return "".join(collections.Counter(r[i] for r in same).most_common(1)[0][0] for i in range(length))


def main():
    url, count = sys.argv[1].rstrip("/"), int(sys.argv[2])
    fetches = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    passed = fetched = 0
    with tempfile.TemporaryDirectory() as tmp:
        grammar = os.path.join(tmp, "digits.gram")
        with open(grammar, "w") as f:
            f.write(GRAMMAR)
        for _ in range(count):
            captcha = json.loads(urllib.request.urlopen(url + "/audio", timeout=10).read())
            raw, wav16 = os.path.join(tmp, "a.wav"), os.path.join(tmp, "a16.wav")
            readings = []
            for _ in range(fetches):
                try:
                    wav = urllib.request.urlopen(url + "/audio/" + captcha["audio"], timeout=10).read()
                except urllib.error.HTTPError:
                    break  # refused: no more copies of this recording
                with open(raw, "wb") as f:
                    f.write(wav)
                readings.append(hear(grammar, raw, wav16))
            fetched += len(readings)
            body = json.dumps({"captchaid": captcha["id"], "spoken": vote(readings)}).encode()
            verdict = urllib.request.urlopen(urllib.request.Request(url + "/answer", data=body, method="POST"),
                                             timeout=10).read().strip()
            passed += verdict == b"true"
    print(f"passed={passed} tried={count} fetched={fetched}")


if __name__ == "__main__":
    main()
