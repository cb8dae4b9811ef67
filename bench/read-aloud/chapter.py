"""Writes a 10,000-word chapter (chapter.txt), its sentences as an export request and an idle request."""
import json
import random
import sys

out = sys.argv[1]
words = [w.strip() for w in open("/usr/share/dict/american-english", encoding="utf-8") if w.strip().isalpha() and w.strip().islower()]
rng = random.Random(7)
sentences = []
count = 0
while count < 10000:
    n = rng.randint(8, 22)
    s = " ".join(rng.choice(words) for _ in range(n))
    sentences.append(s[0].upper() + s[1:] + ".")
    count += n
with open(f"{out}/chapter.txt", "w", encoding="utf-8") as f:
    f.write("\n".join(sentences) + "\n")
with open(f"{out}/export.jsonl", "w", encoding="utf-8") as f:
    f.write(json.dumps({"cmd": "read_aloud_export_wav", "args": {
        "sentences": sentences, "voiceName": "English (Great Britain)", "lang": "en", "rate": 1,
        "destPath": f"{out}/chapter.wav"}}) + "\n")
with open(f"{out}/idle.jsonl", "w", encoding="utf-8") as f:
    f.write(json.dumps({"cmd": "ambient_sounds_get_status", "args": {}}) + "\n")
