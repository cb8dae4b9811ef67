#!/usr/bin/env python3
"""Writes novel.html: a made-up novel of 60 chapters with italics (as <em> and <i>) and scene
breaks ("* * *" paragraphs), the same every run. make-fixtures turns it into the book files the
round-trip test imports."""
import random
import sys

rng = random.Random(38)
syllables = ["ka", "lo", "mi", "ren", "tas", "vo", "bel", "dur", "fen", "gar", "hul", "jin", "mor", "nas", "pel",
             "quin", "ros", "sul", "tor", "ul", "van", "wen", "yor", "zel", "ash", "bri", "cor", "dea", "eth", "fal"]
words = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(1, 3))) for _ in range(900)})


def sentence():
    n = rng.randint(5, 14)
    ws = [rng.choice(words) for _ in range(n)]
    # Now and then a word or two in italics, written one way or the other.
    if rng.random() < 0.45:
        at = rng.randrange(n)
        span = min(rng.choice([1, 1, 2]), n - at)
        tag = rng.choice(["em", "i"])
        ws[at] = f"<{tag}>" + ws[at]
        ws[at + span - 1] += f"</{tag}>"
    text = " ".join(ws)
    return text[0].upper() + text[1:] if not text.startswith("<") else text + ""


out = ['<!DOCTYPE html>', '<html lang="en"><head><meta charset="utf-8"/><title>The Round Trip</title>',
       '<meta name="author" content="Ann Writer"/></head><body>']
for chapter in range(1, 61):
    out.append(f"<h1>Chapter {chapter}</h1>")
    paragraphs = rng.randint(3, 5)
    for k in range(paragraphs):
        if k > 0 and rng.random() < 0.15:
            out.append('<p style="text-align:center">* * *</p>')
        out.append("<p>" + " ".join(sentence() + "." for _ in range(rng.randint(1, 3))) + "</p>")
out.append("</body></html>")
open(sys.argv[1] if len(sys.argv) > 1 else "novel.html", "w", encoding="utf-8").write("\n".join(out) + "\n")
