# Draws the mascot's three sprites (128 x 128 RGBA PNG, 4x supersampled) into the current folder:
#   cd frontend/src/assets/mascot && python3 ../../../tools/draw_mascot.py
import math, struct, zlib, sys
S = 128; K = 4; N = S * K
def png(path, px):
    raw = b''.join(b'\x00' + bytes(px[y*S*4:(y+1)*S*4]) for y in range(S))
    def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', S, S, 8, 6, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
BODY = (92, 124, 250); BELLY = (196, 210, 255); DARK = (36, 40, 64); WHITE = (255, 255, 255); CHEEK = (255, 150, 170)
def shade(x, y, mood):
    # coordinates in 0..128
    layers = []
    def ell(cx, cy, rx, ry): return ((x-cx)/rx)**2 + ((y-cy)/ry)**2 <= 1
    if ell(64, 118, 34, 6): layers.append((0, 0, 0, 50))  # shadow
    if ell(64, 70, 46, 44) or ell(36, 30, 10, 14) or ell(92, 30, 10, 14): layers.append(BODY + (255,))
    if ell(64, 84, 28, 24): layers.append(BELLY + (255,))
    if ell(38, 76, 7, 4) or ell(90, 76, 7, 4): layers.append(CHEEK + (160,))
    ey = 58 if mood != 'thinking' else 56
    for ex in (48, 80):
        if ell(ex, ey, 10, 11): layers.append(WHITE + (255,))
        px, py = (ex + 2, ey - 4) if mood == 'thinking' else (ex, ey + 1)
        if ell(px, py, 5, 6): layers.append(DARK + (255,))
        if ell(px - 2, py - 2, 1.6, 1.6): layers.append(WHITE + (255,))
    if mood == 'talking':
        if ell(64, 80, 9, 8) and y > 76: layers.append(DARK + (255,))
        if ell(64, 86, 5, 3) and y > 76: layers.append(CHEEK + (255,))
    elif mood == 'idle':
        d = math.hypot(x - 64, y - 72)
        if 9 <= d <= 11.5 and y > 76: layers.append(DARK + (255,))
    else:
        if ell(64, 80, 6, 2): layers.append(DARK + (255,))
        for i, bx in enumerate((100, 110, 120)):
            if ell(bx, 22 - i * 3, 3.2, 3.2): layers.append(DARK + (200,))
    r = g = b = a = 0.0
    for (lr, lg, lb, la) in layers:
        fa = la / 255.0
        r, g, b = lr * fa + r * (1 - fa), lg * fa + g * (1 - fa), lb * fa + b * (1 - fa)
        a = fa + a * (1 - fa)
    if a > 0: r, g, b = r / max(a, 1e-6) * a, g / max(a, 1e-6) * a, b / max(a, 1e-6) * a
    return r, g, b, a
for mood in ('idle', 'thinking', 'talking'):
    px = bytearray(S * S * 4)
    for y in range(S):
        for x in range(S):
            R = G = B = A = 0.0
            for sy in range(K):
                for sx in range(K):
                    r, g, b, a = shade(x + (sx + 0.5) / K, y + (sy + 0.5) / K, mood)
                    R += r * a; G += g * a; B += b * a; A += a
            n = K * K
            i = (y * S + x) * 4
            if A > 0: px[i:i+4] = bytes((round(R / A), round(G / A), round(B / A), round(A / n * 255)))
    png(f'{mood}.png', px)
