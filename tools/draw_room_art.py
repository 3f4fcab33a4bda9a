#!/usr/bin/python3
"""Draws the room page's two pictures in the style of icons/icon.png: the empty room
(1536 x 1024) and the pet's portrait (512 x 512). Run with Debian's python3 (it has cairo)."""
import math
import os
import sys

import cairo

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'web', 'public', 'assets')


def rgb(hex_text, alpha=1.0):
    h = hex_text.lstrip('#')
    return tuple(int(h[i:i + 2], 16) / 255 for i in (0, 2, 4)) + (alpha,)


def rounded(ctx, x, y, w, h, r):
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def acorn(ctx, cx, cy, s):
    """The pet itself: a round brown nut with a leaf sprout, big eyes and blushing cheeks."""
    ctx.save()
    ctx.translate(cx, cy)
    ctx.scale(s, s)
    # Sprout.
    ctx.set_source_rgba(*rgb('#5d8f35'))
    ctx.set_line_width(9)
    ctx.move_to(0, -95)
    ctx.curve_to(-4, -130, 10, -150, 30, -160)
    ctx.stroke()
    ctx.save()
    ctx.translate(62, -172)
    ctx.rotate(-0.35)
    ctx.scale(1, 0.52)
    ctx.arc(0, 0, 48, 0, 2 * math.pi)
    ctx.restore()
    ctx.set_source_rgba(*rgb('#56a93c'))
    ctx.fill_preserve()
    ctx.set_source_rgba(*rgb('#3f8a2c'))
    ctx.set_line_width(4)
    ctx.stroke()
    # Body.
    grad = cairo.RadialGradient(-60, -60, 10, 0, 0, 190)
    grad.add_color_stop_rgba(0, *rgb('#d39559'))
    grad.add_color_stop_rgba(1, *rgb('#96582a'))
    ctx.save()
    ctx.scale(1, 0.92)
    ctx.arc(0, 20, 185, 0, 2 * math.pi)
    ctx.restore()
    ctx.set_source(grad)
    ctx.fill_preserve()
    ctx.set_source_rgba(*rgb('#5a3417'))
    ctx.set_line_width(16)
    ctx.stroke()
    # Eyes, shines, cheeks, smile.
    for ex in (-72, 72):
        ctx.save()
        ctx.translate(ex, 10)
        ctx.scale(1, 1.1)
        ctx.arc(0, 0, 46, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgba(*rgb('#1a1210'))
        ctx.fill()
        ctx.set_source_rgba(1, 1, 1, 1)
        ctx.arc(ex - 14, -8, 15, 0, 2 * math.pi)
        ctx.fill()
        ctx.arc(ex + 18, 30, 7, 0, 2 * math.pi)
        ctx.fill()
        ctx.save()
        ctx.translate(ex * 1.45, 72)
        ctx.scale(1, 0.55)
        ctx.arc(0, 0, 32, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgba(*rgb('#e2705a', 0.8))
        ctx.fill()
    ctx.set_source_rgba(*rgb('#5a3417'))
    ctx.set_line_width(10)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.arc(0, 58, 28, 0.25 * math.pi, 0.75 * math.pi)
    ctx.stroke()
    ctx.restore()


def small_acorn(ctx, x, y, s):
    ctx.save()
    ctx.translate(x, y)
    ctx.scale(s, s)
    ctx.save()
    ctx.scale(1, 1.2)
    ctx.arc(0, 10, 22, 0, 2 * math.pi)
    ctx.restore()
    ctx.set_source_rgba(*rgb('#b8763d'))
    ctx.fill()
    rounded(ctx, -27, -18, 54, 22, 11)
    ctx.set_source_rgba(*rgb('#6b4220'))
    ctx.fill()
    ctx.set_source_rgba(*rgb('#6b4220'))
    ctx.set_line_width(5)
    ctx.move_to(0, -18)
    ctx.line_to(4, -30)
    ctx.stroke()
    ctx.restore()


def room(path):
    w, h = 1536, 1024
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    ctx = cairo.Context(surface)
    # Wall and floor.
    wall = cairo.LinearGradient(0, 0, 0, 700)
    wall.add_color_stop_rgba(0, *rgb('#f3e6cf'))
    wall.add_color_stop_rgba(1, *rgb('#ead6b5'))
    ctx.rectangle(0, 0, w, 700)
    ctx.set_source(wall)
    ctx.fill()
    floor = cairo.LinearGradient(0, 700, 0, h)
    floor.add_color_stop_rgba(0, *rgb('#c99a66'))
    floor.add_color_stop_rgba(1, *rgb('#a8784a'))
    ctx.rectangle(0, 700, w, h - 700)
    ctx.set_source(floor)
    ctx.fill()
    ctx.set_source_rgba(*rgb('#8f6238', 0.35))
    ctx.set_line_width(3)
    for x in range(-400, w, 170):
        ctx.move_to(x, h)
        ctx.line_to(x + 260, 700)
        ctx.stroke()
    ctx.rectangle(0, 690, w, 16)
    ctx.set_source_rgba(*rgb('#f8efe0'))
    ctx.fill()
    # Window with sky and hills.
    wx, wy, ww, wh = 880, 130, 460, 380
    rounded(ctx, wx - 18, wy - 18, ww + 36, wh + 36, 30)
    ctx.set_source_rgba(*rgb('#a86d3e'))
    ctx.fill()
    sky = cairo.LinearGradient(0, wy, 0, wy + wh)
    sky.add_color_stop_rgba(0, *rgb('#9fd3ec'))
    sky.add_color_stop_rgba(1, *rgb('#dff1e8'))
    rounded(ctx, wx, wy, ww, wh, 18)
    ctx.set_source(sky)
    ctx.fill()
    ctx.save()
    rounded(ctx, wx, wy, ww, wh, 18)
    ctx.clip()
    ctx.set_source_rgba(*rgb('#8cc46a'))
    ctx.arc(wx + 120, wy + wh + 120, 230, 0, 2 * math.pi)
    ctx.fill()
    ctx.set_source_rgba(*rgb('#74b257'))
    ctx.arc(wx + 380, wy + wh + 160, 250, 0, 2 * math.pi)
    ctx.fill()
    ctx.set_source_rgba(1, 1, 1, 0.9)
    for cx, cy in ((wx + 110, wy + 90), (wx + 320, wy + 140)):
        for dx, r in ((0, 28), (32, 36), (68, 26)):
            ctx.arc(cx + dx, cy, r, 0, 2 * math.pi)
            ctx.fill()
    ctx.restore()
    ctx.set_source_rgba(*rgb('#a86d3e'))
    ctx.rectangle(wx + ww / 2 - 8, wy, 16, wh)
    ctx.rectangle(wx, wy + wh / 2 - 8, ww, 16)
    ctx.fill()
    # Low wooden desk with a lamp.
    ctx.set_source_rgba(*rgb('#9a6236'))
    rounded(ctx, 120, 560, 520, 40, 14)
    ctx.fill()
    ctx.set_source_rgba(*rgb('#7d4c28'))
    for lx in (160, 580):
        rounded(ctx, lx, 595, 26, 150, 10)
        ctx.fill()
    ctx.set_source_rgba(*rgb('#5a3417'))
    ctx.set_line_width(10)
    ctx.move_to(520, 560)
    ctx.line_to(520, 440)
    ctx.line_to(470, 400)
    ctx.stroke()
    ctx.move_to(420, 420)
    ctx.line_to(520, 420)
    ctx.line_to(495, 360)
    ctx.line_to(445, 360)
    ctx.close_path()
    ctx.set_source_rgba(*rgb('#ef7748'))
    ctx.fill()
    glow = cairo.RadialGradient(470, 440, 10, 470, 470, 240)
    glow.add_color_stop_rgba(0, *rgb('#ffe7a8', 0.55))
    glow.add_color_stop_rgba(1, *rgb('#ffe7a8', 0))
    ctx.set_source(glow)
    ctx.arc(470, 470, 240, 0, 2 * math.pi)
    ctx.fill()
    small_acorn(ctx, 260, 528, 1.0)
    small_acorn(ctx, 320, 536, 0.8)
    # Round rug and cushion.
    ctx.save()
    ctx.translate(760, 870)
    ctx.scale(1, 0.28)
    for r, colour in ((420, '#e9b08a'), (340, '#f4cfa8'), (250, '#efa07a')):
        ctx.arc(0, 0, r, 0, 2 * math.pi)
        ctx.set_source_rgba(*rgb(colour))
        ctx.fill()
    ctx.restore()
    ctx.save()
    ctx.translate(760, 840)
    ctx.scale(1, 0.45)
    ctx.arc(0, 0, 130, 0, 2 * math.pi)
    ctx.restore()
    ctx.set_source_rgba(*rgb('#f48a5f'))
    ctx.fill()
    # Plant in a pot.
    ctx.set_source_rgba(*rgb('#c8643c'))
    ctx.move_to(1330, 760)
    ctx.line_to(1450, 760)
    ctx.line_to(1430, 900)
    ctx.line_to(1350, 900)
    ctx.close_path()
    ctx.fill()
    for angle, length in ((-1.9, 170), (-1.5, 210), (-1.15, 180), (-2.3, 140), (-0.8, 140)):
        ctx.save()
        ctx.translate(1390, 760)
        ctx.rotate(angle + math.pi / 2)
        ctx.scale(0.38, 1)
        ctx.arc(0, -length / 2, length / 2, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgba(*rgb('#56a93c'))
        ctx.fill()
    # Acorn garland along the wall.
    ctx.set_source_rgba(*rgb('#7d4c28'))
    ctx.set_line_width(4)
    ctx.move_to(80, 120)
    ctx.curve_to(300, 220, 520, 220, 760, 110)
    ctx.stroke()
    for i in range(7):
        t = i / 6
        x = 80 + t * 680
        y = 120 + math.sin(t * math.pi) * 80
        small_acorn(ctx, x, y + 26, 0.7)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    surface.write_to_png(path)


def profile(path):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, 512, 512)
    ctx = cairo.Context(surface)
    bg = cairo.LinearGradient(0, 0, 0, 512)
    bg.add_color_stop_rgba(0, *rgb('#fff0e8'))
    bg.add_color_stop_rgba(1, *rgb('#f6dcc4'))
    ctx.rectangle(0, 0, 512, 512)
    ctx.set_source(bg)
    ctx.fill()
    acorn(ctx, 256, 300, 0.95)
    surface.write_to_png(path)


if __name__ == '__main__':
    out = sys.argv[1] if len(sys.argv) > 1 else OUT
    room(os.path.join(out, 'bibo-room-v1.png'))
    profile(os.path.join(out, 'bibo-profile.png'))
