// Picking: the terrain cell and triangle under a cursor position.
#pragma once

#include "app/Scene.h"

// Casts the ray through window pixel (x, y) (top-left origin, y down, the
// fixed 1024 x 600 window; not clamped) from the scene's camera and walks the
// height-map grid along it. Always writes picked_triangle (0 first, 1 second,
// 2 nothing); writes picked_cell only when the walk meets the terrain, and
// then always with a cell inside [0, columns - 2] x [0, rows - 2]. A grid
// with fewer than 2 rows or columns, more than 2^24 of either, or fewer than
// rows * columns heights, picks nothing and is not read. Every call ends,
// whatever the view and the heights (NaN and infinities included); it
// allocates nothing.
void pick(float x, float y, Scene* scene);
