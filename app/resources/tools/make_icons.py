#!/usr/bin/env python3
"""Draws the program's icons as small RGBA PNG files.

The pictures are simple geometric marks; they are committed under images/ and
this script only needs to run again when one is added or redrawn:
    python3 app/resources/tools/make_icons.py
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "images")


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[(0, 0, 0, 0)] * w for _ in range(h)]

    def blend(self, x, y, color, cover=1.0):
        if not (0 <= x < self.w and 0 <= y < self.h) or cover <= 0:
            return
        r, g, b, a = color
        a = a * min(cover, 1.0) / 255.0
        dr, dg, db, da = self.px[y][x]
        da /= 255.0
        oa = a + da * (1 - a)
        if oa <= 0:
            return
        mix = lambda s, d: int(round((s * a + d * da * (1 - a)) / oa))
        self.px[y][x] = (mix(r, dr), mix(g, dg), mix(b, db), int(round(oa * 255)))

    def shape(self, inside, color):
        # 4x4 supersampling for soft edges.
        for y in range(self.h):
            for x in range(self.w):
                hits = sum(1 for sy in range(4) for sx in range(4)
                           if inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4))
                if hits:
                    self.blend(x, y, color, hits / 16.0)

    def rect(self, x0, y0, x1, y1, color):
        self.shape(lambda x, y: x0 <= x <= x1 and y0 <= y <= y1, color)

    def round_rect(self, x0, y0, x1, y1, r, color):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
        self.shape(inside, color)

    def circle(self, cx, cy, r, color):
        self.shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, color)

    def ring(self, cx, cy, r, width, color):
        self.shape(lambda x, y: abs(math.hypot(x - cx, y - cy) - r) <= width / 2, color)

    def line(self, x0, y0, x1, y1, width, color):
        def inside(x, y):
            dx, dy = x1 - x0, y1 - y0
            t = ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy or 1)
            t = min(max(t, 0.0), 1.0)
            return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= width / 2
        self.shape(inside, color)

    def polygon(self, pts, color):
        def inside(x, y):
            c = False
            j = len(pts) - 1
            for i in range(len(pts)):
                xi, yi = pts[i]
                xj, yj = pts[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    c = not c
                j = i
            return c
        self.shape(inside, color)

    def png(self):
        raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *p) for p in row) for row in self.px)
        chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
        return (b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))


WHITE = (255, 255, 255, 255)
DARK = (88, 87, 87, 255)
GREY = (150, 150, 150, 255)
BLUE = (86, 125, 188, 255)
GREEN = (70, 150, 80, 255)
RED = (190, 60, 50, 255)
ORANGE = (220, 140, 40, 255)


def button(s, color):
    c = Canvas(s, s)
    c.round_rect(1, 1, s - 1, s - 1, s / 5.0, color)
    return c


def icons():
    out = {}
    # Tool bar (24 x 24): a coloured tile with a white mark.
    c = button(24, GREEN); c.polygon([(6, 6), (19, 12), (6, 18)], WHITE); out["sendPayments.24x24.png"] = c
    c = button(24, DARK); c.ring(12, 12, 5.5, 3, WHITE)
    for k in range(8):
        a = k * math.pi / 4
        c.line(12 + 6 * math.cos(a), 12 + 6 * math.sin(a), 12 + 9 * math.cos(a), 12 + 9 * math.sin(a), 2.5, WHITE)
    out["gear.24x24.png"] = c
    c = button(24, BLUE)
    for i, hgt in enumerate((6, 11, 8, 14)):
        c.rect(5 + i * 4, 19 - hgt, 7 + i * 4, 19, WHITE)
    out["statistics.24x24.png"] = c
    c = button(24, ORANGE); c.round_rect(5, 8, 19, 17, 2, WHITE); c.circle(12, 12.5, 2.5, ORANGE); out["encash.24x24.png"] = c
    c = button(24, BLUE); c.rect(7, 4, 17, 20, WHITE); c.polygon([(9, 11), (15, 11), (12, 16)], BLUE); out["importPayments.24x24.png"] = c
    c = button(24, GREEN); c.line(6, 17, 10, 12, 2.5, WHITE); c.line(10, 12, 14, 15, 2.5, WHITE); c.line(14, 15, 19, 7, 2.5, WHITE)
    out["checkConnection.24x24.png"] = c
    c = button(24, (120, 70, 160, 255)); c.line(8, 5, 8, 19, 3, WHITE); c.line(8, 12, 16, 5, 3, WHITE); c.line(9, 12, 16, 19, 3, WHITE)
    out["kyl.24x24.png"] = c
    c = button(24, RED); c.ring(12, 13, 6, 2.5, WHITE); c.rect(10.75, 4, 13.25, 12, RED); c.rect(11, 4, 13, 12, WHITE)
    out["exitApp.24x24.png"] = c
    c = button(24, GREEN); c.line(6, 12, 10, 17, 3, WHITE); c.line(10, 17, 18, 7, 3, WHITE); out["applyButton.24x24.png"] = c
    c = button(24, RED); c.line(7, 7, 17, 17, 3, WHITE); c.line(17, 7, 7, 17, 3, WHITE); out["cancelButton.24x24.png"] = c
    c = button(24, GREEN); c.rect(11, 6, 13, 18, WHITE); c.rect(6, 11, 18, 13, WHITE); out["add.24x24.png"] = c
    c = button(24, RED); c.rect(6, 11, 18, 13, WHITE); out["remove.24x24.png"] = c
    c = button(24, BLUE); c.ring(12, 12, 6, 2.5, WHITE); c.polygon([(15, 3), (21, 7), (15, 10)], WHITE); out["refresh.24x24.png"] = c
    c = button(24, DARK); c.ring(10, 10, 5, 2.5, WHITE); c.line(14, 14, 19, 19, 3, WHITE); out["searchButtonIcon.24x24.png"] = c
    c = button(24, DARK); c.polygon([(15, 5), (15, 19), (8, 12)], WHITE); out["scrollTabsLeftArrow.24x24.png"] = c
    c = button(24, DARK); c.polygon([(9, 5), (9, 19), (16, 12)], WHITE); out["scrollTabsRightArrow.24x24.png"] = c
    # Small marks (16 x 16).
    c = Canvas(16, 16); c.polygon([(3, 6), (13, 6), (8, 11)], WHITE); out["arrowDown.16x16.png"] = c
    c = Canvas(16, 16); c.line(4, 4, 12, 12, 2, WHITE); c.line(12, 4, 4, 12, 2, WHITE); out["closeDockWidgetButton.16x16.png"] = c
    c = Canvas(16, 16); c.rect(3, 5, 11, 13, WHITE); c.rect(4.5, 6.5, 9.5, 11.5, (0, 0, 0, 0))
    c.rect(6, 3, 13, 4.5, WHITE); c.rect(11.5, 3, 13, 10, WHITE); out["floatDockWidgetButton.16x16.png"] = c
    # Tree branches (16 x 16) in the tree's line colour.
    c = Canvas(16, 16); c.rect(7.5, 0, 8.5, 16, GREY); out["vline.png"] = c
    c = Canvas(16, 16); c.rect(7.5, 0, 8.5, 16, GREY); c.rect(8.5, 7.5, 16, 8.5, GREY); out["branch-more.png"] = c
    c = Canvas(16, 16); c.rect(7.5, 0, 8.5, 8.5, GREY); c.rect(8.5, 7.5, 16, 8.5, GREY); out["branch-end.png"] = c
    c = Canvas(16, 16); c.rect(3.5, 3.5, 12.5, 12.5, GREY); c.rect(4.5, 4.5, 11.5, 11.5, WHITE)
    c.rect(5.5, 7.5, 10.5, 8.5, DARK); c.rect(7.5, 5.5, 8.5, 10.5, DARK); out["branch-closed.png"] = c
    c = Canvas(16, 16); c.rect(3.5, 3.5, 12.5, 12.5, GREY); c.rect(4.5, 4.5, 11.5, 11.5, WHITE)
    c.rect(5.5, 7.5, 10.5, 8.5, DARK); out["branch-open.png"] = c
    # Wallet pages (48 x 48).
    purple = (120, 70, 160, 255)
    c = button(48, purple); c.round_rect(10, 14, 38, 34, 3, WHITE); c.rect(10, 18, 38, 22, purple); out["kyl.myAccs.png"] = c
    c = button(48, purple)
    for i in range(4):
        c.rect(12, 12 + i * 7, 36, 15 + i * 7, WHITE)
    out["kyl.reports.png"] = c
    c = button(48, purple); c.ring(24, 24, 9, 4, WHITE)
    for k in range(8):
        a = k * math.pi / 4
        c.line(24 + 10 * math.cos(a), 24 + 10 * math.sin(a), 24 + 15 * math.cos(a), 24 + 15 * math.sin(a), 4, WHITE)
    out["kyl.settings.png"] = c
    c = button(48, purple); c.rect(13, 9, 35, 39, WHITE); c.rect(17, 15, 31, 17, purple); c.rect(17, 21, 31, 23, purple)
    c.rect(17, 27, 27, 29, purple); out["kyl.templates.png"] = c
    c = button(48, RED); c.ring(24, 26, 11, 4, WHITE); c.rect(21, 8, 27, 24, RED); c.rect(22, 8, 26, 24, WHITE)
    out["kyl.exit.png"] = c
    # The program's mark: a dark disc with a blue ring and a white K.
    c = Canvas(128, 128)
    c.circle(64, 64, 60, DARK)
    c.ring(64, 64, 52, 6, BLUE)
    c.line(48, 34, 48, 94, 13, WHITE)
    c.line(50, 66, 82, 34, 13, WHITE)
    c.line(56, 60, 84, 94, 13, WHITE)
    out["logo.png"] = c
    return out


def wizard_logo():
    c = Canvas(120, 300)
    c.rect(0, 0, 120, 300, DARK)
    c.ring(60, 90, 40, 5, BLUE)
    c.line(48, 66, 48, 114, 10, WHITE)
    c.line(50, 92, 74, 66, 10, WHITE)
    c.line(55, 86, 76, 114, 10, WHITE)
    for i in range(5):
        c.rect(20, 170 + i * 18, 100 - i * 12, 176 + i * 18, GREY)
    return c


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, canvas in sorted(icons().items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(canvas.png())
    with open(os.path.join(OUT, "WizardLogo.png"), "wb") as f:
        f.write(wizard_logo().png())


if __name__ == "__main__":
    main()
