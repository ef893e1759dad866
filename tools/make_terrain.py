#!/usr/bin/env python3
"""Writes the shipped terrain, data/map.sdl, as an inline height record.

The start camera sits about 39 units up at (-19, 39, 33) and looks towards -z,
about 52 degrees down; with 13.3333 world units per cell it sees only some
eight by five cells around world (-19, 0, 2). So the hills that greet a new
user are placed there, in world units, and kept well below the camera; the
rest of the grid rolls gently for flying around.

Usage: tools/make_terrain.py > data/map.sdl
"""
import math

ROWS = 64
COLUMNS = 64
CELL = 13.3333  # world units per grid step, the viewer's fixed scale (terrain_grid_step in src/app/Scene.h)

# Low ground deep green, high ground ochre: neither is near the white of the
# pick highlight, and the blend between them shows the shape of the hills.
LOW = (0.08, 0.30, 0.14, 1.0)
HIGH = (0.80, 0.58, 0.28, 1.0)

# (world x, world z, height, radius): the hills in front of the start camera.
HILLS = [
    (-46.67, -6.67, 8.0, 15.0),
    (6.67, -12.0, 7.0, 15.0),
    (-20.0, 20.0, 3.0, 10.0),
    (-20.0, -40.0, 6.0, 18.0),
]


def height(x, z):
    h = 0.8 + 0.5 * math.sin(x / 90.0) * math.cos(z / 70.0)
    # Rolling country beyond the start view, fading in with the distance from
    # it so that the greeting hills keep their shape.
    far = min(1.0, math.hypot(x + 19.0, z) / 150.0)
    h += far * 7.0 * max(0.0, math.sin(x / 55.0 + 0.7) * math.sin(z / 47.0 + 1.9)) ** 2
    for hx, hz, hh, radius in HILLS:
        d2 = ((x - hx) ** 2 + (z - hz) ** 2) / (radius * radius)
        h += hh * math.exp(-d2)
    return max(h, 0.5)


def main():
    print("Quillmere terrain: %d rows by %d columns of inline heights," % (ROWS, COLUMNS))
    print("written by tools/make_terrain.py. Colours: low, then high (RGBA).")
    colours = " ".join("%g" % c for c in LOW + HIGH)
    print("h %d %d %s" % (ROWS, COLUMNS, colours))
    for j in range(ROWS):
        z = (j - (ROWS - 1) * 0.5) * CELL
        row = [height((i - (COLUMNS - 1) * 0.5) * CELL, z) for i in range(COLUMNS)]
        print(" ".join("%.1f" % h for h in row))


if __name__ == "__main__":
    main()
