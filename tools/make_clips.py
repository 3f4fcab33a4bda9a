#!/usr/bin/python3
"""Draws Bibo's clip set with cairo and encodes it with ffmpeg into resources/anim.

Each clip is an MP4 of 620 x 1248: the picture premultiplied by its opacity in the upper 620
rows, an 8-row gap, and the opacity as grey (so it survives chroma subsampling) in the lower 620
rows. The feet stand on the foot line (y = 595), in the lower-left and lower-right thirds of the
frame. Timings follow the renderer's loop and entry tables; see CLIPS below.

    /usr/bin/python3 tools/make_clips.py [--codec h264|vp9] [--only name,name] [out_dir]

The same inputs give the same files: fixed encoder flags, no metadata, one encoder thread.
"""

import argparse
import math
import os
import subprocess
import sys
from multiprocessing import Pool

import cairo

SIZE = 620
GAP = 8
HEIGHT = 2 * SIZE + GAP
FOOT_Y = 595
CX = 310

# Bibo's palette: warm ambers, cream and plum. Nothing green-dominant: the renderer pulls green
# toward the other channels.
BODY = (0.95, 0.62, 0.33)
BODY_DARK = (0.78, 0.45, 0.24)
BELLY = (1.0, 0.90, 0.76)
QUILL = (0.55, 0.30, 0.42)
FOOT = (0.52, 0.32, 0.22)
EYE = (0.17, 0.12, 0.16)
CHEEK = (1.0, 0.55, 0.60)
LEAF = (0.85, 0.45, 0.20)
LEAF_VEIN = (0.60, 0.28, 0.12)

WALK_SPEED = 356.0  # clip pixels per second, the window's slide while walking
HOP_SPEED = 190.0


def ease(x):
    x = min(max(x, 0.0), 1.0)
    return x * x * (3 - 2 * x)


class Pose:
    def __init__(self):
        self.x = CX  # body centre
        self.lift = 0.0  # body raised above its standing height
        self.sx = 1.0
        self.sy = 1.0
        self.rot = 0.0  # radians about the feet
        self.eyes = 1.0  # openness
        self.look = 0.0  # -1 .. 1
        self.mouth = 'smile'
        self.arm_l = 0.3  # radians, 0 = hanging
        self.arm_r = 0.3
        self.feet = (CX - 75, CX + 75)
        self.feet_lift = (0.0, 0.0)
        self.leaf = False
        self.cheeks = 0.6
        self.blush = False


def draw(ctx, p):
    ctx.save()
    ctx.translate(p.x, FOOT_Y)
    ctx.rotate(p.rot)
    # Feet, below the body.
    for fx, lift in zip(p.feet, p.feet_lift):
        ctx.save()
        ctx.translate(fx - p.x, -14 - lift)
        ctx.scale(1.0, 0.55)
        ctx.arc(0, 0, 28, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgb(*FOOT)
        ctx.fill()
    # Body: a soft egg standing on the feet.
    ctx.save()
    ctx.translate(0, -20 - p.lift)
    ctx.scale(p.sx, p.sy)
    body_cy = -165
    ctx.save()
    ctx.translate(0, body_cy)
    ctx.scale(1.0, 1.1)
    ctx.arc(0, 0, 150, 0, 2 * math.pi)
    ctx.restore()
    grad = cairo.RadialGradient(-50, body_cy - 80, 20, 0, body_cy, 190)
    grad.add_color_stop_rgb(0, 1.0, 0.75, 0.45)
    grad.add_color_stop_rgb(1, *BODY_DARK)
    ctx.set_source(grad)
    ctx.fill()
    # Belly.
    ctx.save()
    ctx.translate(0, body_cy + 60)
    ctx.scale(1.0, 0.85)
    ctx.arc(0, 0, 95, 0, 2 * math.pi)
    ctx.restore()
    ctx.set_source_rgb(*BELLY)
    ctx.fill()
    # Quills on the crown.
    for i, angle in enumerate((-0.35, 0.0, 0.35)):
        ctx.save()
        ctx.translate(0, body_cy - 150)
        ctx.rotate(angle)
        ctx.move_to(-12, 10)
        ctx.curve_to(-16, -40, -4, -70, 0, -78 + 8 * (i == 1))
        ctx.curve_to(4, -70, 16, -40, 12, 10)
        ctx.close_path()
        ctx.restore()
        ctx.set_source_rgb(*QUILL)
        ctx.fill()
    # Arms.
    for side, angle in ((-1, p.arm_l), (1, p.arm_r)):
        ctx.save()
        ctx.translate(side * 135, body_cy + 20)
        ctx.rotate(-side * angle)
        ctx.save()
        ctx.translate(side * 10, 40)
        ctx.scale(0.55, 1.0)
        ctx.arc(0, 0, 42, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgb(*BODY_DARK)
        ctx.fill()
        ctx.restore()
    # Face.
    eye_y = body_cy - 30
    for side in (-1, 1):
        ex = side * 55 + p.look * 14
        ctx.save()
        ctx.translate(ex, eye_y)
        openness = max(p.eyes, 0.08)
        ctx.scale(1.0, openness)
        ctx.arc(0, 0, 22, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgb(*EYE)
        ctx.fill()
        if p.eyes > 0.4:
            ctx.arc(ex - 7, eye_y - 8 * p.eyes, 7, 0, 2 * math.pi)
            ctx.set_source_rgb(1, 1, 1)
            ctx.fill()
        ctx.save()
        ctx.translate(side * 88, eye_y + 38)
        ctx.scale(1.0, 0.6)
        ctx.arc(0, 0, 22, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source_rgba(*CHEEK, p.cheeks if not p.blush else 0.95)
        ctx.fill()
    my = eye_y + 45
    ctx.set_source_rgb(*EYE)
    ctx.set_line_width(6)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    if p.mouth == 'smile':
        ctx.arc(p.look * 10, my - 12, 18, 0.2 * math.pi, 0.8 * math.pi)
        ctx.stroke()
    elif p.mouth == 'sad':
        ctx.arc(p.look * 10, my + 14, 16, 1.2 * math.pi, 1.8 * math.pi)
        ctx.stroke()
    elif p.mouth == 'o':
        ctx.arc(p.look * 10, my, 11, 0, 2 * math.pi)
        ctx.fill()
    else:
        ctx.move_to(-14 + p.look * 10, my)
        ctx.line_to(14 + p.look * 10, my)
        ctx.stroke()
    # An autumn leaf held against the belly.
    if p.leaf:
        ctx.save()
        ctx.translate(0, body_cy + 55)
        ctx.rotate(-0.5)
        ctx.move_to(0, -70)
        ctx.curve_to(55, -40, 55, 40, 0, 70)
        ctx.curve_to(-55, 40, -55, -40, 0, -70)
        ctx.set_source_rgb(*LEAF)
        ctx.fill()
        ctx.move_to(0, -65)
        ctx.line_to(0, 80)
        ctx.set_source_rgb(*LEAF_VEIN)
        ctx.set_line_width(5)
        ctx.stroke()
        ctx.restore()
    ctx.restore()
    ctx.restore()


def blink(t, period=3.1, phase=0.0):
    x = (t + phase) % period
    return 0.1 if x < 0.12 else 1.0


# --- the clips -------------------------------------------------------------------------------
# Each pose function takes the time t (seconds) and the clip length, and returns a Pose.


def idle(t, length):
    p = Pose()
    breath = math.sin(2 * math.pi * t / length * 2)  # two breaths per loop: seamless
    p.sy = 1.0 + 0.02 * breath
    p.sx = 1.0 - 0.012 * breath
    p.eyes = blink(t, length / 2, 1.0)
    p.look = 0.3 * math.sin(2 * math.pi * t / length)
    return p


def walk_pose(speed, cycle, move, ls, le, direction, hop=False):
    """A walk: stand, lean into the step at `move`, step in whole cycles until past `le`, stop."""
    stride = speed * cycle / 2  # how far a planted foot slides in one half-cycle

    def pose(t, length):
        p = Pose()
        p.look = 0.5 * direction
        p.eyes = blink(t, 2.7)
        if t < move:
            # Getting ready: a little crouch and a look ahead.
            k = ease(t / move)
            p.sy = 1.0 - 0.05 * math.sin(math.pi * k)
            p.arm_l = p.arm_r = 0.3 + 0.3 * k
            return p
        end = length - 0.25
        if t >= end:
            k = ease((t - end) / 0.25)
            p.arm_l = p.arm_r = 0.6 - 0.3 * k
            return p
        phase = ((t - move) / cycle) % 1.0
        for i in (0, 1):
            ph = (phase + 0.5 * i) % 1.0
            if ph < 0.5:  # planted: slides back at the window's speed
                off = stride / 2 - stride * (ph / 0.5)
                lift = 0.0
            else:  # swinging forward
                k = (ph - 0.5) / 0.5
                off = -stride / 2 + stride * ease(k)
                lift = (34 if hop else 26) * math.sin(math.pi * k)
            xs = list(p.feet)
            xs[i] = CX + (-75 if i == 0 else 75) + direction * off
            p.feet = tuple(xs)
            fl = list(p.feet_lift)
            fl[i] = lift
            p.feet_lift = tuple(fl)
        p.lift = (40 if hop else 10) * abs(math.sin(2 * math.pi * phase))
        p.rot = 0.05 * direction
        p.arm_l = 0.5 + 0.3 * math.sin(2 * math.pi * phase)
        p.arm_r = 0.5 - 0.3 * math.sin(2 * math.pi * phase)
        return p

    return pose


def held(mouth, eyes, sy, arms, extra=None):
    """A mood held in its sustain segment: settle in, breathe, settle out."""

    def pose(t, length):
        p = Pose()
        k_in = ease(t / 1.2)
        k_out = ease((length - t) / 0.4)
        k = min(k_in, k_out)
        p.mouth = mouth if k > 0.5 else 'smile'
        p.eyes = 1.0 + (eyes - 1.0) * k
        p.sy = 1.0 + (sy - 1.0) * k + 0.015 * math.sin(2 * math.pi * t / 2.0) * k
        p.arm_l = p.arm_r = 0.3 + (arms - 0.3) * k
        if extra:
            extra(p, t, length, k)
        return p

    return pose


def sad_extra(p, t, length, k):
    p.look = -0.3 * k
    p.lift = -8 * k


def sleep_extra(p, t, length, k):
    p.rot = 0.12 * k
    p.cheeks = 0.6 + 0.3 * k


def drag_extra(p, t, length, k):
    # Dangling: feet lifted and swinging.
    swing = math.sin(2 * math.pi * t / 1.0) * k
    p.feet_lift = (30 * k + 6 * swing, 30 * k - 6 * swing)
    p.feet = (CX - 70 + 10 * swing, CX + 70 + 10 * swing)
    p.mouth = 'o' if k > 0.5 else 'smile'


def perch_extra(p, t, length, k):
    p.lift = -40 * k
    p.sy = 1.0 - 0.08 * k + 0.015 * math.sin(2 * math.pi * t / 1.5) * k
    p.feet = (CX - 110 * k - 75 * (1 - k), CX + 110 * k + 75 * (1 - k))
    p.eyes = blink(t, 3.0) if k > 0.5 else 1.0


def once(action):
    """An action played once: in from standing, out to standing."""

    def pose(t, length):
        p = Pose()
        p.eyes = blink(t, 3.3, 0.5)
        action(p, t, length, min(ease(t / 0.4), ease((length - t) / 0.4)))
        return p

    return pose


def spin_action(turns):
    def act(p, t, length, k):
        p.lift = 60 * math.sin(math.pi * min(t / length, 1.0))
        p.sx = math.cos(2 * math.pi * turns * ease(t / length))
        p.mouth = 'o'
    return act


def celebrate_action(p, t, length, k):
    jump = abs(math.sin(2 * math.pi * t / 1.0)) * k
    p.lift = 70 * jump
    p.arm_l = p.arm_r = 0.3 + 2.2 * k
    p.mouth = 'o' if jump > 0.5 else 'smile'
    p.eyes = 0.35 if k > 0.5 else 1.0


def thinking_action(p, t, length, k):
    p.look = 0.6 * k
    p.arm_r = 0.3 + 1.6 * k
    p.mouth = 'flat'
    p.rot = -0.04 * k


def alert_action(p, t, length, k):
    p.sy = 1.0 + 0.08 * k
    p.eyes = 1.0 + 0.25 * k
    p.mouth = 'o'
    p.arm_l = p.arm_r = 0.3 + 0.8 * k


def wave_action(p, t, length, k):
    p.arm_r = 0.3 + (2.3 + 0.4 * math.sin(2 * math.pi * t / 0.6)) * k
    p.look = 0.2


def face_tease_action(p, t, length, k):
    p.mouth = 'o' if int(t / 0.8) % 2 else 'smile'
    p.eyes = 0.3 if int(t / 0.8) % 2 else 1.0
    p.arm_l = p.arm_r = 0.3 + 2.0 * k
    p.rot = 0.08 * math.sin(2 * math.pi * t / 1.6) * k


def hug_leaf_action(p, t, length, k):
    p.leaf = k > 0.2
    p.arm_l = p.arm_r = 0.3 + 1.1 * k
    p.eyes = 0.4 + 0.6 * (1 - k)
    p.blush = k > 0.5
    p.rot = 0.05 * math.sin(2 * math.pi * t / 2.0) * k


def scratch_action(p, t, length, k):
    p.arm_r = 0.3 + (2.6 + 0.25 * math.sin(2 * math.pi * t / 0.35)) * k
    p.eyes = 0.5 + 0.5 * (1 - k)
    p.mouth = 'flat'


def cheek_action(p, t, length, k):
    p.arm_l = p.arm_r = 0.3 + 1.9 * k
    p.cheeks = 0.6 + 0.4 * k
    p.sx = 1.0 + 0.04 * k * math.sin(2 * math.pi * t / 1.2)


def yawn_action(p, t, length, k):
    p.mouth = 'o'
    p.eyes = 1.0 - 0.85 * k
    p.sy = 1.0 + 0.06 * k
    p.arm_l = p.arm_r = 0.3 + 2.4 * k


def peek(edge):
    """Peeking from behind an edge: the body leans in and out, the frame cut at that edge."""

    def pose(t, length):
        p = Pose()
        wob = math.sin(2 * math.pi * t / length)  # one wobble per loop: seamless
        p.eyes = blink(t, length / 2, 0.3)
        if edge == 'left':
            p.x = CX - 150 + 8 * wob
            p.rot = 0.2
            p.look = 0.6
        elif edge == 'right':
            p.x = CX + 150 + 8 * wob
            p.rot = -0.2
            p.look = -0.6
        else:
            p.lift = -150 + 8 * wob
        return p

    return pose


# peekCropTable: left, right, top, bottom of the character box, and the edge that cuts it.
CROPS = {
    'peek_left': (63, 317, 128, 532, 'left'),
    'peek_right': (288, 546, 110, 529, 'right'),
    'peek_top': (185, 437, 161, 467, 'top'),
}


def sneak_pose(t, length):
    # Tiptoeing off to the right at the hiding speed.
    return walk_pose(161.0, 0.75, 0.5, 0.5, length - 0.3, 1)(t, length)


def peek_pose(t, length):
    # Coming out of hiding at the right edge and looking round.
    p = Pose()
    k = min(ease(t / 0.7), ease((length - t) / 0.5))
    p.x = CX + 220 * (1 - k)
    p.look = -0.7 * k
    p.eyes = blink(t, 1.4)
    return p


def perch_window_pose(t, length):
    p = perch_extra_once(t, length)
    return p


def perch_extra_once(t, length):
    p = Pose()
    k = min(ease(t / 0.8), ease((length - t) / 0.8))
    perch_extra(p, t, length, k)
    return p


# name: (pose, length seconds, fps, keyframe times). Lengths fit the loop table (ls, le) and the
# entry seeks; held clips run past le into a short outro.
CLIPS = {
    'idle': (idle, 4.0, 12, [0]),
    'walk': (walk_pose(WALK_SPEED, 0.6875, 1.75, 4.6667, 6.0417, 1), 6.3, 24, [0, 1.0, 4.6667]),
    'walk_left': (walk_pose(WALK_SPEED, 0.5, 2.3333, 5.75, 6.75, -1), 7.0, 24, [0, 2.15, 5.75]),
    'hop': (walk_pose(HOP_SPEED, 0.9792, 1.75, 4.7083, 6.6667, 1, hop=True), 6.9, 24, [0, 1.25, 4.7083]),
    'hop_left': (walk_pose(HOP_SPEED, 1.1042, 2.6667, 4.2917, 6.5, -1, hop=True), 6.75, 24, [0, 2.5, 4.2917]),
    'sad': (held('sad', 0.6, 0.94, 0.1, sad_extra), 6.8, 24, [0, 1.7, 4.7917]),
    'sleep': (held('flat', 0.0, 0.92, 0.2, sleep_extra), 7.2, 24, [0, 1.35, 4.7083]),
    'drag': (held('o', 1.0, 1.06, 1.2, drag_extra), 6.6, 24, [0, 2.6, 4.125]),
    'perch': (held('smile', 1.0, 1.0, 0.3, perch_extra), 9.5, 24, [0, 2.5, 6.8333]),
    'perch_window': (perch_window_pose, 6.0, 24, [0]),
    'face_tease': (once(face_tease_action), 10.0, 24, [0, 0.3]),
    'hug_leaf': (once(hug_leaf_action), 10.0, 24, [0, 0.35]),
    'spin': (once(spin_action(1)), 3.5, 24, [0, 0.1]),
    'spin2': (once(spin_action(2)), 3.5, 24, [0, 0.1]),
    'wave': (once(wave_action), 4.1, 24, [0, 0.7]),
    'scratch': (once(scratch_action), 10.0, 24, [0, 1.25]),
    'cheek': (once(cheek_action), 10.0, 24, [0, 0.4]),
    'yawn': (once(yawn_action), 10.0, 24, [0, 0.45]),
    'celebrate': (once(celebrate_action), 4.0, 24, [0, 1.7]),
    'thinking': (once(thinking_action), 5.5, 24, [0, 1.35]),
    'alert': (once(alert_action), 3.9, 24, [0, 0.7]),
    'peek_left': (peek('left'), 2.5, 24, [0]),
    'peek_right': (peek('right'), 2.5, 24, [0]),
    'peek_top': (peek('top'), 2.5, 24, [0]),
    'sneak': (sneak_pose, 6.0, 24, [0]),
    'peek': (peek_pose, 2.8, 24, [0]),
}


def frame_bytes(pose, name):
    char = cairo.ImageSurface(cairo.FORMAT_ARGB32, SIZE, SIZE)
    ctx = cairo.Context(char)
    if name in CROPS:
        left, right, top, bottom, _edge = CROPS[name]
        ctx.rectangle(left, top, right - left, bottom - top)
        ctx.clip()
        # Draw the pose scaled into its box so that it fits, cut at the box's edges.
        ctx.translate(left, top)
        s = (bottom - top) / 420.0
        ctx.scale(s, s)
        ctx.translate(-(CX - 210 * (right - left) / (bottom - top)), -(FOOT_Y - 420))
    draw(ctx, pose)
    char.flush()
    frame = cairo.ImageSurface(cairo.FORMAT_RGB24, SIZE, HEIGHT)
    fc = cairo.Context(frame)
    fc.set_source_rgb(0, 0, 0)
    fc.paint()
    # Cairo's pixels are premultiplied already: painted over black they are the colour part.
    fc.set_source_surface(char, 0, 0)
    fc.paint()
    fc.set_source_rgb(1, 1, 1)
    fc.mask_surface(char, 0, SIZE + GAP)
    frame.flush()
    return bytes(frame.get_data())


def encode(job):
    name, codec, out_dir = job
    pose_fn, length, fps, keys = CLIPS[name]
    frames = round(length * fps)
    out = os.path.join(out_dir, name + '.mp4')
    key_expr = ','.join(f'{k:.4f}' for k in keys)
    cmd = ['ffmpeg', '-hide_banner', '-loglevel', 'error', '-y',
           '-f', 'rawvideo', '-pix_fmt', 'bgra', '-s', f'{SIZE}x{HEIGHT}', '-r', str(fps), '-i', '-',
           '-an', '-map_metadata', '-1', '-fflags', '+bitexact', '-flags:v', '+bitexact',
           '-vf', 'scale=out_color_matrix=bt709:out_range=tv,format=yuv420p',
           '-color_primaries', 'bt709', '-color_trc', 'bt709', '-colorspace', 'bt709', '-color_range', 'tv',
           '-force_key_frames', key_expr, '-threads', '1']
    if codec == 'h264':
        cmd += ['-c:v', 'libx264', '-preset', 'medium', '-crf', '22', '-profile:v', 'high',
                '-x264-params', 'threads=1', '-g', str(fps * 4)]
    else:
        cmd += ['-c:v', 'libvpx-vp9', '-b:v', '0', '-crf', '32', '-row-mt', '0', '-g', str(fps * 4)]
    cmd += ['-movflags', '+faststart', out]
    ffmpeg = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    for i in range(frames):
        t = i / fps
        ffmpeg.stdin.write(frame_bytes(pose_fn(t, length), name))
    ffmpeg.stdin.close()
    if ffmpeg.wait() != 0:
        raise RuntimeError(f'ffmpeg failed on {name}')
    return name, frames, os.path.getsize(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('out_dir', nargs='?', default=os.path.join(os.path.dirname(__file__), '..', 'resources', 'anim'))
    parser.add_argument('--codec', choices=('h264', 'vp9'), default='h264')
    parser.add_argument('--only', default='')
    args = parser.parse_args()
    names = [n for n in CLIPS if not args.only or n in args.only.split(',')]
    os.makedirs(args.out_dir, exist_ok=True)
    with Pool(min(8, os.cpu_count() or 1)) as pool:
        for name, frames, size in pool.imap_unordered(encode, [(n, args.codec, args.out_dir) for n in names]):
            print(f'{name}: {frames} frames, {size} bytes', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
