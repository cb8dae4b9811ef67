#!/usr/bin/env python3
"""Draws the twelve built-in separator images and writes them as PNG and SVG files.

Each picture is a list of filled shapes (polygons, with holes by the even-odd rule). The same
shapes become the SVG form and, rasterised here with 4x4 supersampling, the PNG form: 600 px wide,
8-bit greyscale with alpha, black on a transparent ground.

    python3 libs/compile-service/assets/make_separators.py

writes assets/separators/<id>.png and <id>.svg (embedded by the build) and prints the table rows of
src/separator_data.cpp (id, family, width, height).
"""
import math, struct, zlib, sys

W = 600

def ellipse(cx, cy, rx, ry, n=48, rot=0.0):
    c, s = math.cos(rot), math.sin(rot)
    pts = []
    for i in range(n):
        a = 2 * math.pi * i / n
        x, y = rx * math.cos(a), ry * math.sin(a)
        pts.append((cx + x * c - y * s, cy + x * s + y * c))
    return pts

def ring(cx, cy, rx, ry, t, rot=0.0):
    return [ellipse(cx, cy, rx, ry, 64, rot), ellipse(cx, cy, rx - t, ry - t, 64, rot)]

def stroke(points, width):
    """A polyline of the given width as quads plus round joints (each its own shape)."""
    out = []
    h = width / 2
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        dx, dy = x1 - x0, y1 - y0
        L = math.hypot(dx, dy) or 1
        nx, ny = -dy / L * h, dx / L * h
        out.append([[(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)]])
    for (x, y) in points[1:-1]:
        out.append([ellipse(x, y, h, h, 16)])
    return out

def bezier(p0, p1, p2, p3, n=40):
    pts = []
    for i in range(n + 1):
        t = i / n
        u = 1 - t
        pts.append((u**3 * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t**3 * p3[0],
                    u**3 * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t**3 * p3[1]))
    return pts

def mirror_x(shape):
    return [[(W - x, y) for (x, y) in poly] for poly in shape]

def mirror_all(shapes):
    return shapes + [mirror_x(s) for s in shapes]

def teardrop(cx, cy, length, width, angle):
    """A drop pointing at (cx, cy): a triangle from the tip and a disc at the far end."""
    half = width / 2
    c, s_ = math.cos(angle), math.sin(angle)
    def at(d, r):
        return (cx + d * c - r * s_, cy + d * s_ + r * c)
    end = length - half
    return [[[at(0, 0), at(end, half), at(end, -half)]], [ellipse(*at(end, 0), half, half, 40)]]

def lens(x0, x1, cy, half):
    pts = []
    for i in range(33):
        t = i / 32
        pts.append((x0 + (x1 - x0) * t, cy - half * math.sin(math.pi * t)))
    for i in range(33):
        t = 1 - i / 32
        pts.append((x0 + (x1 - x0) * t, cy + half * math.sin(math.pi * t)))
    return [pts]

def wedge(x_tip, x_base, cy, half):
    return [[(x_tip, cy), (x_base, cy - half), (x_base, cy + half)]]

def pictures():
    P = {}
    P["modern-rule"] = (4, [[[(0, 0), (W, 0), (W, 4), (0, 4)]]])
    P["modern-rhombus"] = (60, [[[(2, 30), (300, 8), (598, 30), (300, 52)]]])
    s = [[[(0, 5.5), (W, 5.5), (W, 6.5), (0, 6.5)]]]
    s += [lens(60, 270, 6, 3.2), lens(330, 540, 6, 3.2), [ellipse(300, 6, 18, 5.5)]]
    s += [[ellipse(300, 6, 10, 2.5)]]  # drawn over: the oval stays solid
    P["modern-curve"] = (12, s)
    s = [wedge(20, 270, 10.5, 6), wedge(580, 330, 10.5, 6), ring(300, 10.5, 26, 10, 3)]
    P["classic-rule"] = (21, s)
    # Fleuron: petals and leaves in an inverted triangle.
    s = []
    for i, (x, y, rx, ry, rot) in enumerate([
            (300, 290, 22, 50, 0), (250, 230, 20, 58, 0.6), (350, 230, 20, 58, -0.6),
            (200, 160, 20, 62, 1.0), (400, 160, 20, 62, -1.0), (150, 90, 18, 60, 1.25), (450, 90, 18, 60, -1.25),
            (300, 170, 26, 60, 0), (240, 95, 24, 48, 0.35), (360, 95, 24, 48, -0.35), (300, 60, 20, 40, 0)]):
        s.append([ellipse(x, y, rx, ry, 48, rot)])
    s.append(ring(300, 120, 46, 46, 6))
    s.append([ellipse(300, 120, 14, 14)])
    s += stroke([(300, 330), (300, 342)], 6)
    s += stroke(bezier((120, 40), (200, 10), (400, 10), (480, 40)), 5)
    P["classic-fleuron"] = (345, s)
    s = [[[(0, 28), (230, 28), (230, 31), (0, 31)]], [[(370, 28), (W, 28), (W, 31), (370, 31)]]]
    s += [ring(282, 29.5, 32, 20, 4), ring(318, 29.5, 32, 20, 4), [ellipse(300, 29.5, 6, 6)]]
    P["classic-laurel"] = (59, s)
    s = [ring(300, 29, 40, 26, 4), [ellipse(300, 29, 14, 10)]]
    for k in range(6):
        a = k * math.pi / 3
        s.append([ellipse(300 + 22 * math.cos(a), 29 + 14 * math.sin(a), 7, 4, 24, a)])
    s += stroke([(250, 8), (236, 8), (236, 50), (250, 50)], 4) + stroke([(350, 8), (364, 8), (364, 50), (350, 50)], 4)
    for x in range(0, 220, 40):
        s.append([[(x, 27.5), (x + 28, 27.5), (x + 28, 30.5), (x, 30.5)]])
        s.append(mirror_x([[(x, 27.5), (x + 28, 27.5), (x + 28, 30.5), (x, 30.5)]]))
    P["classic-ayrac"] = (58, s)
    s = []
    s += stroke(bezier((300, 97), (240, 20), (120, 20), (150, 97)), 7)
    s += stroke(bezier((150, 97), (180, 174), (60, 174), (20, 97)), 5)
    s += stroke(bezier((300, 97), (240, 174), (120, 174), (150, 97)), 7)
    s += stroke(bezier((150, 97), (180, 20), (60, 20), (20, 97)), 5)
    s = mirror_all(s) + [[ellipse(300, 97, 10, 10)]]
    P["ornate-filigree"] = (194, s)
    s = [[ellipse(300, 175.5, 16, 16)]]
    for k in range(8):
        a = k * math.pi / 4 - math.pi / 2
        s += teardrop(300 + 26 * math.cos(a), 175.5 + 26 * math.sin(a), 130, 44, a)
    P["ornate-asterism"] = (351, s)
    pts = [(x, 153.5 - 120 * math.sin(2 * math.pi * (x - 20) / 560)) for x in range(20, 581, 10)]
    P["ornate-wave"] = (307, stroke(pts, 16))
    pts = []
    for i in range(0, 31):
        x = i * 20
        amp = 2 + 12 * (1 - abs(x - 300) / 300)
        pts.append((x, 16 + (amp if i % 2 else -amp)))
    P["ornate-sciam-wave"] = (32, stroke(pts, 3))
    s = []
    s += stroke([(300, 20), (300, 278)], 8)
    s += stroke(bezier((300, 149), (230, 60), (140, 120), (190, 170)), 8)
    s += stroke(bezier((190, 170), (220, 200), (260, 170), (240, 150)), 6)
    s += stroke(bezier((300, 220), (220, 290), (100, 250), (60, 149)), 7)
    s.append([[(40, 149), (80, 125), (80, 173)]])
    s.append([[(300, 0), (278, 34), (322, 34)]])
    s.append([[(300, 298), (278, 264), (322, 264)]])
    s = mirror_all(s)
    P["ornate-sarawak"] = (298, s)
    return P

ORDER = [("modern-rule", "modern"), ("modern-rhombus", "modern"), ("modern-curve", "modern"),
         ("classic-rule", "classical"), ("classic-fleuron", "classical"), ("classic-laurel", "classical"),
         ("classic-ayrac", "classical"), ("ornate-filigree", "decorative"), ("ornate-asterism", "decorative"),
         ("ornate-wave", "decorative"), ("ornate-sciam-wave", "decorative"), ("ornate-sarawak", "decorative")]

SS = 4

def rasterise(h, shapes):
    cov = [[0.0] * W for _ in range(h)]
    for shape in shapes:
        edges = []
        for poly in shape:
            for i in range(len(poly)):
                edges.append((poly[i], poly[(i + 1) % len(poly)]))
        ys = [p[1] for poly in shape for p in poly]
        y0, y1 = max(0, int(math.floor(min(ys)))), min(h, int(math.ceil(max(ys))) + 1)
        local = {}
        for py in range(y0, y1):
            row = [0.0] * W
            for sy in range(SS):
                y = py + (sy + 0.5) / SS
                xs = []
                for (ax, ay), (bx, by) in edges:
                    if (ay <= y < by) or (by <= y < ay):
                        xs.append(ax + (y - ay) * (bx - ax) / (by - ay))
                xs.sort()
                for a, b in zip(xs[0::2], xs[1::2]):
                    a, b = max(0.0, a), min(float(W), b)
                    if b <= a:
                        continue
                    ia, ib = int(a), int(b)
                    if ia == ib:
                        row[ia] += (b - a) / SS
                        continue
                    row[ia] += (ia + 1 - a) / SS
                    for x in range(ia + 1, min(ib, W)):
                        row[x] += 1.0 / SS
                    if ib < W:
                        row[ib] += (b - ib) / SS
            r = cov[py]
            for x in range(W):
                if row[x] > r[x]:
                    r[x] = min(1.0, row[x])
    return cov

def png(h, cov):
    raw = bytearray()
    for row in cov:
        raw.append(0)
        for c in row:
            raw.append(0)
            raw.append(int(round(c * 255)))
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, h, 8, 4, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))

def svg(h, shapes):
    paths = []
    for shape in shapes:
        d = " ".join("M" + " L".join(f"{x:.1f} {y:.1f}" for (x, y) in poly) + " Z" for poly in shape)
        paths.append(f'<path fill-rule="evenodd" d="{d}"/>')
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{h}" viewBox="0 0 {W} {h}">'
            f'<g fill="#000">{"".join(paths)}</g></svg>').encode()

def main():
    import os
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "separators")
    os.makedirs(folder, exist_ok=True)
    P = pictures()
    for i, (sid, family) in enumerate(ORDER):
        h, shapes = P[sid]
        with open(os.path.join(folder, sid + ".png"), "wb") as f:
            f.write(png(h, rasterise(h, shapes)))
        with open(os.path.join(folder, sid + ".svg"), "wb") as f:
            f.write(svg(h, shapes))
        print(f'    VANTREL_SEPARATOR_ROW({i}, "{sid}", "{family}", {W}, {h}),')

main()
