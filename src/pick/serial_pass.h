// The serial pass: one pass of the serial walk with every check made. It is
// the definition the other engines reproduce (pick/exactness.md), with one
// saving of its own: where the ray passes above the ceiling of the block q
// lies in, it does not read the terrain there.
//
// Takes: any WalkState whose crossings (ax, az) are the serial rule's from p,
// with before_x, before_z the p of one pass ago (NaN at the start).
// Gives: the pass's outcome; on walk_on the state moved on, with the serial
// rule's crossings from the new p, and plain_step telling whether the pass
// moved p as a plain pass does (so that the plain-pass loop may start).
// Reproduces: the end test, the crossing order (a tie to x), the fused move
// onto the ray, the height test (equality meets), the stand-still stop and
// the return to a vertex.
#pragma once

#include "pick/walk.h"

namespace picking {

// How a pass ended: the walk goes on, it met the terrain, its p was already
// at the end (the end test, before any crossing), or it stands still.
enum class PassEnd { walk_on, met_terrain, at_end, stands_still };

// One pass of the serial walk, in full. On walk_on the state has moved on
// and its crossings are those of the serial rule from the new p.
QUILLMERE_ALWAYS_INLINE inline PassEnd serial_pass(const WalkSetup& setup, WalkState* state, float* qx_out,
                                                   float* qz_out) {
    if (std::fabs(state->px - setup.x1) < end_tolerance && std::fabs(state->pz - setup.z1) < end_tolerance) {
        return PassEnd::at_end; // reached the end above the terrain all the way
    }
    // The axis crossed first keeps its grid line; the other coordinate is
    // moved onto the ray. A tie goes to x; a zero delta gives an infinity or
    // a NaN, never chosen.
    const bool along_z = is_finite(state->az.t) && (!is_finite(state->ax.t) || state->az.t < state->ax.t);
    const float t = along_z ? state->az.t : state->ax.t;
    const float qx = along_z ? fused(t, setup.dx, setup.x0) : state->ax.crossing;
    const float qz = along_z ? state->az.crossing : fused(t, setup.dz, setup.z0);
    *qx_out = qx;
    *qz_out = qz;

    const float ray_height = fused(t, setup.direction_y, setup.origin_y);
    if (setup.ceilings == nullptr || !above_block(setup, qx, qz, ray_height)) {
        note_lookup(*setup.map, qx, qz, setup.samples_read, &state->lookups);
        // Equality stops the walk; a NaN in either height does not. Up to the
        // grid's last sample lines, past which the lookup extrapolates, the
        // blocks' margin lets the height read straight at q decide, as in the
        // pass loop: most walks of a single cell end here.
        const bool within_samples = (qx >= 0.0f) & (qz >= 0.0f) & (qx <= setup.last_block_x + 1.0f) &
                                    (qz <= setup.last_block_z + 1.0f);
        const bool met = (setup.ceilings != nullptr && within_samples) ? meets_terrain(setup, qx, qz, ray_height)
                                                                   : lookup_height(*setup.map, qx, qz) >= ray_height;
        if (met) return PassEnd::met_terrain;
    }
    // The walk's state is p alone, so a pass that ends where it began would
    // repeat for ever. That is how a walk settles at its end when the
    // coordinate moved onto the ray lands a float step beside the end: at
    // large grid indices one float step exceeds the end tolerance.
    if (qx == state->px && qz == state->pz) return PassEnd::stands_still;
    if (qx == state->before_x && qz == state->before_z) {
        // Where the segment passes within rounding of a grid vertex, each of
        // the two crossings there can land a float step short of the other's
        // line, and the walk would go back and forth between them until the
        // bound, missing the terrain beyond. Both have been tested: go on
        // from the vertex, where the two lines meet.
        if (along_z) {
            state->pz = qz;
        } else {
            state->px = qx;
        }
        state->plain_step = false;
        state->ax = exact_crossing(state->px, setup.x0, setup.dx, setup.kx, setup.x1);
        state->az = exact_crossing(state->pz, setup.z0, setup.dz, setup.kz, setup.z1);
        return PassEnd::walk_on;
    }
    state->before_x = state->px;
    state->before_z = state->pz;
    state->px = qx;
    state->pz = qz;
    state->plain_step = true;
    // The serial rule's next crossings from the new p. The crossed axis's is
    // usually the one foreseen (its t already divided), the other axis's
    // usually the one it had; a divide only where they are not.
    const float crossing_x = next_crossing(state->px, setup.kx, setup.x1);
    const float crossing_z = next_crossing(state->pz, setup.kz, setup.z1);
    const AxisAhead stepped_x{state->ax.following, state->ax.t_following, NAN, NAN};
    const AxisAhead stepped_z{state->az.following, state->az.t_following, NAN, NAN};
    const AxisAhead& foreseen_x = along_z ? state->ax : stepped_x;
    const AxisAhead& foreseen_z = along_z ? stepped_z : state->az;
    state->ax = take_crossing(crossing_x, foreseen_x, setup.x0, setup.dx, setup.kx);
    state->az = take_crossing(crossing_z, foreseen_z, setup.z0, setup.dz, setup.kz);
    return PassEnd::walk_on;
}

} // namespace picking
