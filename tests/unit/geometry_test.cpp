// Rays, triangles, oriented boxes and the clipping of a ray to a box.
//
// Most expected values here are exact: the inputs are chosen so that every
// intermediate result is representable, and where a result is defined to the
// float (the fused multiply-add of get_point, the strict thresholds) it is
// compared with EXPECT_EQ.
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/Primitives.h"
#include "test_support/terrain.h"

namespace {

using glm::vec2;
using glm::vec3;
using glm::vec4;
using Primitives::OBB;
using Primitives::Ray;
using Primitives::Triangle;

// NaN compares unequal to itself, so EXPECT_EQ cannot check for it and the tests below use
// std::isnan.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
// Put into output parameters before a call. No expected result below has this value, so finding it
// afterwards shows that the call did not write the output.
constexpr float sentinel = 123.25f;

using test_support::expect_vec3_eq;

// ---------------------------------------------------------------- get_point

TEST(GetPoint, ZeroParameterGivesTheOriginEvenForAHugeDirection) {
    // Zero times a finite component is zero, however large the component is, so the sum must
    // return the origin unchanged.
    const Ray ray{vec3(1.5f, -2.0f, 7.0f), vec3(5.0f, -3.0e30f, 1.0e-30f)};
    expect_vec3_eq(Primitives::get_point(ray, 0.0f), ray.origin);
}

TEST(GetPoint, EachComponentIsRoundedOnceAsByFma) {
    // With t = d = 1 + 2^-12 the product is 1 + 2^-11 + 2^-24, whose separate
    // rounding drops the 2^-24 (a tie, to even). A fused result keeps it, so
    // x is 2^-24 with one rounding and 0 with two.
    const float t = 1.0f + std::ldexp(1.0f, -12);
    // The x origin cancels the leading part of the product, so only the bit that the rounding
    // decides is left. The other two are exact either way: y is 2t = 2 + 2^-11 and z is 1 - t =
    // -2^-12.
    const Ray ray{vec3(-(1.0f + std::ldexp(1.0f, -11)), 0.0f, 1.0f), vec3(t, 2.0f, -1.0f)};
    const vec3 p = Primitives::get_point(ray, t);
    EXPECT_EQ(p.x, std::ldexp(1.0f, -24));
    EXPECT_EQ(p.y, 2.0f + std::ldexp(1.0f, -11));
    EXPECT_EQ(p.z, -std::ldexp(1.0f, -12));
}

TEST(GetPoint, NegativeParameterGoesBackwards) {
    // At t = -2 the components are 1 - 1 = 0, 2 + 8 = 10 and 3 + 0 = 3. The parameter is not
    // clamped at the origin.
    const Ray ray{vec3(1.0f, 2.0f, 3.0f), vec3(0.5f, -4.0f, 0.0f)};
    expect_vec3_eq(Primitives::get_point(ray, -2.0f), vec3(0.0f, 10.0f, 3.0f));
}

// ------------------------------------------------------------ is_degenerate

TEST(IsDegenerate, StrictThresholdOnEveryDirectionComponent) {
    struct Case {
        const char* name;
        vec3 origin;
        vec3 direction;
        float epsilon;
        bool degenerate;
    };
    // The largest float below 1e-5. Together with the cases at exactly 1e-5 it fixes the threshold
    // to a single float step and tells < from <=.
    const float just_below = std::nextafter(1e-5f, 0.0f);
    // A ray is degenerate when the absolute value of each direction component is strictly less
    // than epsilon. The origin plays no part. A comparison with NaN is false, so a NaN component
    // makes the ray not degenerate, and with epsilon 0 not even a zero direction passes.
    const Case cases[] = {
        {"all zero", vec3(0.0f), vec3(0.0f), 1e-5f, true},
        {"all just below epsilon", vec3(0.0f), vec3(just_below, -just_below, just_below), 1e-5f, true},
        {"x at epsilon", vec3(0.0f), vec3(1e-5f, 0.0f, 0.0f), 1e-5f, false},
        {"y at minus epsilon", vec3(0.0f), vec3(0.0f, -1e-5f, 0.0f), 1e-5f, false},
        {"z at epsilon, x and y zero", vec3(0.0f), vec3(0.0f, 0.0f, 1e-5f), 1e-5f, false},
        {"unit z far from the origin", vec3(1e30f, -1e30f, 1e30f), vec3(0.0f, 0.0f, 1.0f), 1e-5f, false},
        {"unit z at a NaN origin", vec3(nan_f), vec3(0.0f, 0.0f, 1.0f), 1e-5f, false},
        {"zero direction at a far origin", vec3(1e30f), vec3(0.0f), 1e-5f, true},
        {"NaN x", vec3(0.0f), vec3(nan_f, 0.0f, 0.0f), 1e-5f, false},
        {"NaN z", vec3(0.0f), vec3(0.0f, 0.0f, nan_f), 1e-5f, false},
        {"zero epsilon never holds", vec3(0.0f), vec3(0.0f), 0.0f, false},
        {"large epsilon", vec3(0.0f), vec3(0.5f, -0.5f, 0.9f), 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Primitives::is_degenerate(Ray{c.origin, c.direction}, c.epsilon), c.degenerate);
    }
}

// -------------------------------------------------------------- aabb_to_obb

TEST(AabbToObb, CentreHalfExtentsAndIdentityAxes) {
    struct Case {
        const char* name;
        vec3 min;
        vec3 max;
        vec3 centre;
        vec3 half_extents;
    };
    // The centre is (min + max) / 2 and the half extent (max - min) / 2. Off centre in x that is
    // (3 + 4) / 2 = 3.5 and (4 - 3) / 2 = 0.5. The corners are not reordered: from 1 to -1 the
    // half extent is -1, so callers must pass min and max in order.
    const Case cases[] = {
        {"centred in x and z", vec3(-1.0f, 0.0f, -2.0f), vec3(1.0f, 4.0f, 2.0f), vec3(0.0f, 2.0f, 0.0f),
         vec3(1.0f, 2.0f, 2.0f)},
        {"off centre", vec3(3.0f, -5.0f, 10.0f), vec3(4.0f, -1.0f, 18.0f), vec3(3.5f, -3.0f, 14.0f),
         vec3(0.5f, 2.0f, 4.0f)},
        {"reversed corner gives a negative extent", vec3(1.0f, 0.0f, 0.0f), vec3(-1.0f, 2.0f, 0.0f),
         vec3(0.0f, 1.0f, 0.0f), vec3(-1.0f, 1.0f, 0.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OBB box = Primitives::aabb_to_obb(c.min, c.max);
        expect_vec3_eq(box.centre, c.centre);
        expect_vec3_eq(box.half_extents, c.half_extents);
        // The axes do not depend on the corners, not even on reversed ones.
        expect_vec3_eq(box.axes[0], vec3(1.0f, 0.0f, 0.0f));
        expect_vec3_eq(box.axes[1], vec3(0.0f, 1.0f, 0.0f));
        expect_vec3_eq(box.axes[2], vec3(0.0f, 0.0f, 1.0f));
    }
}

// -------------------------------------------------------- ray_obb_intersect

// far_written false: the far output must still hold the sentinel.
struct ObbCase {
    const char* name;
    vec3 origin;
    vec3 direction;
    // When false, the expected parameters are ignored and both outputs must still hold the
    // sentinel.
    bool hit;
    // The entry parameter for an origin outside the box, or the exit parameter for an origin
    // inside it. It can be slightly negative, because an origin less than 1e-5 past the entry face
    // still counts as outside.
    float near_t;
    bool far_written;
    // The exit parameter, compared only when far_written is true. The other cases leave it at 0 as
    // a filler.
    float far_t;
    float tolerance; // 0: exact
};

// Runs a table of rays against one box and checks the result together with the rule for when each
// output is written.
void run_obb_cases(const OBB& box, const std::vector<ObbCase>& cases) {
    for (const ObbCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs are reset for each ray, so a value left by an earlier case cannot pass for
        // one written by this call.
        float near_t = sentinel;
        float far_t = sentinel;
        const bool hit = Primitives::ray_obb_intersect(Ray{c.origin, c.direction}, box, &near_t, &far_t);
        // Fatal, since a wrong result makes the checks of the outputs meaningless. It leaves this
        // helper, so the later cases of the table are not run.
        ASSERT_EQ(hit, c.hit);
        if (!c.hit) {
            EXPECT_EQ(near_t, sentinel) << "a miss must not write the near output";
            EXPECT_EQ(far_t, sentinel) << "a miss must not write the far output";
            continue;
        }
        if (c.tolerance == 0.0f) {
            EXPECT_EQ(near_t, c.near_t);
        } else {
            EXPECT_NEAR(near_t, c.near_t, c.tolerance);
        }
        if (!c.far_written) {
            EXPECT_EQ(far_t, sentinel) << "an origin inside the box leaves the far output alone";
        } else if (c.tolerance == 0.0f) {
            EXPECT_EQ(far_t, c.far_t);
        } else {
            EXPECT_NEAR(far_t, c.far_t, c.tolerance);
        }
    }
}

// Each slab gives an interval of t, and the ray hits when the three overlap and do not end before
// t = 0. The skew ray from (-3, 0, 0) has x in [2, 4] and z in [-1, 1], which are disjoint. From
// (-2, 0, 0) x is [1, 3], which meets z at t = 1 alone, so entry equals exit.
TEST(RayObbIntersect, UnitBoxAlongZ) {
    // Centre and half extents only, so the box runs from -1 to 1 on each axis. The expected values
    // rely on the default axes being the world axes.
    const OBB box{vec3(0.0f), vec3(1.0f)};
    const vec3 z(0.0f, 0.0f, 1.0f);
    // From z = -10 the faces at -1 and 1 give 9 and 11. From -0.999995 the entry is -5e-6, which
    // is above -1e-5 and still counts as outside; from -0.99998 it is -2e-5, so the exit 1.99998
    // is reported. With two components of 1e-20, ordinary division would find both slabs entered
    // at 1e20 and report a hit, but as parallel directions they miss. A zero direction at the
    // centre meets no face, which leaves FLT_MAX as the exit.
    run_obb_cases(box, {
        {"from outside", vec3(0.0f, 0.0f, -10.0f), z, true, 9.0f, true, 11.0f, 0.0f},
        {"from the centre reports the exit", vec3(0.0f), z, true, 1.0f, false, 0.0f, 0.0f},
        {"on the entry face", vec3(0.0f, 0.0f, -1.0f), z, true, 0.0f, true, 2.0f, 0.0f},
        {"inside by less than 1e-5 counts as outside", vec3(0.0f, 0.0f, -0.999995f), z, true, -5e-6f,
         true, 1.999995f, 2e-7f},
        {"inside by 2e-5 reports the exit", vec3(0.0f, 0.0f, -0.99998f), z, true, 1.99998f, false, 0.0f,
         2e-7f},
        {"on the exit face", vec3(0.0f, 0.0f, 1.0f), z, true, 0.0f, false, 0.0f, 0.0f},
        {"just past the exit face", vec3(0.0f, 0.0f, 1.000001f), z, false, 0.0f, false, 0.0f, 0.0f},
        {"box behind the origin", vec3(0.0f, 0.0f, 10.0f), z, false, 0.0f, false, 0.0f, 0.0f},
        {"beside the box", vec3(5.0f, 0.0f, -10.0f), z, false, 0.0f, false, 0.0f, 0.0f},
        {"along the +x face", vec3(1.0f, 0.0f, -10.0f), z, true, 9.0f, true, 11.0f, 0.0f},
        {"along the -x face", vec3(-1.0f, 0.0f, -10.0f), z, true, 9.0f, true, 11.0f, 0.0f},
        {"just off the +x face", vec3(1.0000001f, 0.0f, -10.0f), z, false, 0.0f, false, 0.0f, 0.0f},
        {"along an edge", vec3(1.0f, -1.0f, -10.0f), z, true, 9.0f, true, 11.0f, 0.0f},
        {"tiny x direction is parallel to the x slab", vec3(2.0f, 0.0f, -10.0f), vec3(1e-20f, 0.0f, 1.0f),
         false, 0.0f, false, 0.0f, 0.0f},
        {"two tiny components are both parallel: outside the x slab", vec3(2.0f, 0.0f, -2.0f),
         vec3(-1e-20f, 0.0f, 1e-20f), false, 0.0f, false, 0.0f, 0.0f},
        {"a component of exactly 1e-19 is still parallel", vec3(2.0f, 0.0f, -2.0f), vec3(-1e-19f, 0.0f, 1e-19f),
         false, 0.0f, false, 0.0f, 0.0f},
        {"tiny x direction inside the x slab", vec3(0.5f, 0.0f, -10.0f), vec3(1e-20f, 0.0f, 1.0f), true, 9.0f, true,
         11.0f, 0.0f},
        {"zero direction outside", vec3(0.0f, 0.0f, -10.0f), vec3(0.0f), false, 0.0f, false, 0.0f, 0.0f},
        {"zero direction at the centre", vec3(0.0f), vec3(0.0f), true, FLT_MAX, false, 0.0f, 0.0f},
        {"reversed direction from outside", vec3(0.0f, 0.0f, 10.0f), -z, true, 9.0f, true, 11.0f, 0.0f},
        {"direction of length 2 halves the parameters", vec3(0.0f, 0.0f, -10.0f), 2.0f * z, true, 4.5f,
         true, 5.5f, 0.0f},
        {"diagonal through a corner", vec3(-2.0f, -2.0f, -2.0f), vec3(1.0f), true, 1.0f, true, 3.0f, 0.0f},
        {"diagonal in the x-z plane", vec3(-2.0f, 0.0f, -2.0f), vec3(1.0f, 0.0f, 1.0f), true, 1.0f, true,
         3.0f, 0.0f},
        {"touching an edge only: entry equals exit", vec3(-2.0f, 0.0f, 0.0f), vec3(1.0f, 0.0f, 1.0f), true,
         1.0f, true, 1.0f, 0.0f},
        {"skew miss past a corner", vec3(-3.0f, 0.0f, 0.0f), vec3(1.0f, 0.0f, 1.0f), false, 0.0f, false,
         0.0f, 0.0f},
    });
}

TEST(RayObbIntersect, RotatedBoxUsesItsOwnAxes) {
    // The unit cube turned 45 degrees about y: seen along z its corner points
    // at the ray, sqrt(2) from the centre.
    const float s = std::sqrt(0.5f);
    // The axes are given in full here, each of unit length, so the half extents of 1 are measured
    // along the turned directions and not along x and z.
    const OBB box{vec3(0.0f, 0.0f, 0.0f), vec3(1.0f), {vec3(s, 0.0f, s), vec3(0.0f, 1.0f, 0.0f), vec3(-s, 0.0f, s)}};
    const float root2 = std::sqrt(2.0f);
    // The corner on the z axis is at sqrt(2), about 1.414, so the ray enters at 10 - 1.414 =
    // 8.586. At x = 0.9 the half depth shrinks to 1.414 - 0.9 = 0.514, and x = 1.5 lies beyond the
    // side corner. The square roots are rounded, which is why these cases need a tolerance.
    run_obb_cases(box, {
        {"through the corner", vec3(0.0f, 0.0f, -10.0f), vec3(0.0f, 0.0f, 1.0f), true, 10.0f - root2, true,
         10.0f + root2, 2e-5f},
        {"off centre, where the diamond is thinner", vec3(0.9f, 0.0f, -10.0f), vec3(0.0f, 0.0f, 1.0f), true,
         10.0f - (root2 - 0.9f), true, 10.0f + (root2 - 0.9f), 2e-5f},
        {"outside the diamond", vec3(1.5f, 0.0f, -10.0f), vec3(0.0f, 0.0f, 1.0f), false, 0.0f, false, 0.0f,
         0.0f},
    });
}

TEST(RayObbIntersect, OffCentreBoxWithUnequalExtents) {
    // The corners make a box with centre (4, 1, 11) and half extents (2, 2, 1), so mixing up two
    // axes or leaving out the centre would change the results below.
    const OBB box = Primitives::aabb_to_obb(vec3(2.0f, -1.0f, 10.0f), vec3(6.0f, 3.0f, 12.0f));
    // Along -x from 10 the faces at 6 and 2 give 4 and 8. Along +y from -5, with a direction of
    // length 2, the faces at -1 and 3 give 2 and 4. The last ray runs at x = 1, outside the range
    // from 2 to 6.
    run_obb_cases(box, {
        {"along -x", vec3(10.0f, 0.0f, 11.0f), vec3(-1.0f, 0.0f, 0.0f), true, 4.0f, true, 8.0f, 0.0f},
        {"along +y from below", vec3(4.0f, -5.0f, 11.0f), vec3(0.0f, 2.0f, 0.0f), true, 2.0f, true, 4.0f,
         0.0f},
        {"along z outside in x", vec3(1.0f, 0.0f, 0.0f), vec3(0.0f, 0.0f, 1.0f), false, 0.0f, false, 0.0f,
         0.0f},
    });
}

TEST(RayObbIntersect, NullFarOutputIsAllowed) {
    const OBB box = Primitives::aabb_to_obb(vec3(-1.0f), vec3(1.0f));
    float near_t = sentinel;
    // The origin is outside, which is the case where the far output would be written, so the null
    // pointer must be tested for here.
    EXPECT_TRUE(Primitives::ray_obb_intersect(Ray{vec3(0.0f, 0.0f, -10.0f), vec3(0.0f, 0.0f, 1.0f)}, box,
                                              &near_t, nullptr));
    EXPECT_EQ(near_t, 9.0f);
    near_t = sentinel;
    // The origin is inside, so the near output gets the exit at 1 and there is no far value to
    // report.
    EXPECT_TRUE(Primitives::ray_obb_intersect(Ray{vec3(0.0f), vec3(0.0f, 0.0f, 1.0f)}, box, &near_t, nullptr));
    EXPECT_EQ(near_t, 1.0f);
}

// --------------------------------------------------- ray_triangle_intersect

TEST(RayTriangleIntersect, UnitRightTriangleFacingZ) {
    struct Case {
        const char* name;
        Triangle triangle;
        vec3 origin;
        vec3 direction;
        bool hit;
        // The signed ray parameter of the hit. It is compared only when hit is true.
        float t;
    };
    const vec3 a(0.0f, 0.0f, 0.0f);
    const vec3 b(1.0f, 0.0f, 0.0f);
    const vec3 c(0.0f, 1.0f, 0.0f);
    const Triangle tri{a, b, c};
    const vec3 z(0.0f, 0.0f, 1.0f);
    // A hit may have any parameter: -1 behind the origin and 5 beyond the end of the direction
    // both count, so callers must check the range themselves. Both corner orders and both sides
    // hit, and points on an edge or corner belong to the triangle. The slanted ray reaches (-0.8,
    // 0.2, -2) + 2 * (0.5, 0, 1) = (0.2, 0.2, 0). A ray parallel to the plane misses, even one
    // that lies in it.
    const Case cases[] = {
        {"in front", tri, vec3(0.2f, 0.2f, -1.0f), z, true, 1.0f},
        {"behind the origin", tri, vec3(0.2f, 0.2f, 1.0f), z, true, -1.0f},
        {"beyond a unit segment", tri, vec3(0.2f, 0.2f, -5.0f), z, true, 5.0f},
        {"corners in the other order", Triangle{a, c, b}, vec3(0.2f, 0.2f, -1.0f), z, true, 1.0f},
        {"seen from the other side", tri, vec3(0.2f, 0.2f, 1.0f), -z, true, 1.0f},
        {"on the edge x = 0", tri, vec3(0.0f, 0.5f, -1.0f), z, true, 1.0f},
        {"on the edge y = 0", tri, vec3(0.5f, 0.0f, -1.0f), z, true, 1.0f},
        {"on the hypotenuse", tri, vec3(0.5f, 0.5f, -1.0f), z, true, 1.0f},
        {"at a corner", tri, vec3(0.0f, 0.0f, -1.0f), z, true, 1.0f},
        {"at the far corner", tri, vec3(1.0f, 0.0f, -1.0f), z, true, 1.0f},
        {"just off the x = 0 edge", tri, vec3(-0.001f, 0.5f, -1.0f), z, false, 0.0f},
        {"just off the y = 0 edge", tri, vec3(0.5f, -0.001f, -1.0f), z, false, 0.0f},
        {"just past the hypotenuse", tri, vec3(0.5f, 0.501f, -1.0f), z, false, 0.0f},
        {"parallel to the plane", tri, vec3(0.2f, 0.2f, -1.0f), vec3(1.0f, 0.0f, 0.0f), false, 0.0f},
        {"parallel within the plane", tri, vec3(-1.0f, 0.2f, 0.0f), vec3(1.0f, 0.0f, 0.0f), false, 0.0f},
        {"slanted ray", tri, vec3(-0.8f, 0.2f, -2.0f), vec3(0.5f, 0.0f, 1.0f), true, 2.0f},
        {"long direction shortens the parameter", tri, vec3(0.25f, 0.25f, -1.0f), 4.0f * z, true, 0.25f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // No case expects 0.5, so a hit that failed to write the output would be noticed, and so
        // would a miss that wrote to it.
        float t = 0.5f;
        ASSERT_EQ(Primitives::ray_triangle_intersect(Ray{k.origin, k.direction}, k.triangle, &t), k.hit);
        if (k.hit) {
            // Allows four units in the last place, since inputs such as 0.2 have no exact float
            // value.
            EXPECT_FLOAT_EQ(t, k.t);
        } else {
            EXPECT_EQ(t, 0.5f) << "a miss must leave the output alone";
        }
    }
}

TEST(RayTriangleIntersect, ExactParameterForRepresentableInputs) {
    // Every step of the test is exact here; the output held 0.5 before.
    const Triangle tri{vec3(0.0f), vec3(1.0f, 0.0f, 0.0f), vec3(0.0f, 1.0f, 0.0f)};
    float t = 0.5f;
    // The coordinates 0.25 and 1 are exact in binary, unlike the 0.2 used in the table above, so
    // the result can be compared without a tolerance.
    ASSERT_TRUE(Primitives::ray_triangle_intersect(Ray{vec3(0.25f, 0.25f, -1.0f), vec3(0.0f, 0.0f, 1.0f)}, tri, &t));
    EXPECT_EQ(t, 1.0f);
}

TEST(RayTriangleIntersect, ParallelThresholdOnTheRawDeterminant) {
    // |det| = leg^2 * |direction|; the cut is 2^-23 = 1.1920929e-7.
    struct Case {
        const char* name;
        float leg;
        // The z component of the ray's direction. It scales the determinant but does not change
        // the line that is tested.
        float direction_length;
        bool hit;
    };
    // The determinant is compared as it is, without dividing by any length, so a longer direction
    // can turn a miss into a hit: legs of 0.0003 give 9e-8, below the cut, and direction 2 doubles
    // that to 1.8e-7, above it. Only a determinant strictly below the cut counts as parallel, so
    // exactly 2^-23 still hits.
    const Case cases[] = {
        {"legs 0.0003, det 9e-8", 0.0003f, 1.0f, false},
        {"legs 0.00035, det 1.225e-7", 0.00035f, 1.0f, true},
        {"legs 0.0003, direction 2: det 1.8e-7", 0.0003f, 2.0f, true},
        {"legs 0.00035, direction 0.5: det 6.1e-8", 0.00035f, 0.5f, false},
        {"legs 2^-12 and 2^-11: det exactly 2^-23 is not parallel", 0x1p-12f, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second leg is twice the first in the exact case only.
        const float leg_y = c.leg == 0x1p-12f ? 0x1p-11f : c.leg;
        const Triangle tri{vec3(0.0f), vec3(c.leg, 0.0f, 0.0f), vec3(0.0f, leg_y, 0.0f)};
        // Aimed at a quarter of each leg, well inside the triangle at any size, so that the
        // determinant alone decides the result. The plane is one unit away, which makes the
        // expected parameter 1 / direction_length.
        const Ray ray{vec3(c.leg * 0.25f, leg_y * 0.25f, -1.0f), vec3(0.0f, 0.0f, c.direction_length)};
        float t = sentinel;
        EXPECT_EQ(Primitives::ray_triangle_intersect(ray, tri, &t), c.hit);
        if (c.hit) {
            EXPECT_FLOAT_EQ(t, 1.0f / c.direction_length);
        } else {
            EXPECT_EQ(t, sentinel);
        }
    }
}

// ------------------------------------------------------ left_top_right_bottom

TEST(LeftTopRightBottom, OrdersEachAxisIndependently) {
    struct Case {
        const char* name;
        vec2 a;
        vec2 b;
        vec4 expected;
    };
    // The result is (smaller x, smaller y, larger x, larger y). The two axes are sorted
    // separately, so it can mix coordinates of both points: (3, 1) and (2, 5) give (2, 1, 3, 5).
    const Case cases[] = {
        {"x swapped, y in order", vec2(3.0f, 1.0f), vec2(2.0f, 5.0f), vec4(2.0f, 1.0f, 3.0f, 5.0f)},
        {"already ordered", vec2(-1.0f, -2.0f), vec2(4.0f, 8.0f), vec4(-1.0f, -2.0f, 4.0f, 8.0f)},
        {"both swapped", vec2(4.0f, 8.0f), vec2(-1.0f, -2.0f), vec4(-1.0f, -2.0f, 4.0f, 8.0f)},
        {"only y swapped", vec2(0.0f, 9.0f), vec2(1.0f, 3.0f), vec4(0.0f, 3.0f, 1.0f, 9.0f)},
        {"one point twice", vec2(2.5f, 2.5f), vec2(2.5f, 2.5f), vec4(2.5f, 2.5f, 2.5f, 2.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vec4 r = Primitives::left_top_right_bottom(c.a, c.b);
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE("component " + std::to_string(k));
            EXPECT_EQ(r[k], c.expected[k]);
        }
    }
}

TEST(LeftTopRightBottom, EqualValuesAndNaNKeepArgumentOrder) {
    // +0 and -0 compare equal, so the sign bit shows which argument came out where.
    const vec4 zeros = Primitives::left_top_right_bottom(vec2(0.0f, -0.0f), vec2(-0.0f, 0.0f));
    // EXPECT_EQ would accept either zero here, so only the sign bit can show that equal values
    // were not swapped.
    EXPECT_FALSE(std::signbit(zeros[0])) << "left keeps a.x";
    EXPECT_TRUE(std::signbit(zeros[1])) << "top keeps a.y";
    EXPECT_TRUE(std::signbit(zeros[2])) << "right keeps b.x";
    EXPECT_FALSE(std::signbit(zeros[3])) << "bottom keeps b.y";

    // A comparison with NaN is false, so nothing is swapped: left and top come from the first
    // point, right and bottom from the second. The NaN stays in its place and is not replaced by
    // the other value.
    const vec4 nan_first = Primitives::left_top_right_bottom(vec2(nan_f, 1.0f), vec2(1.0f, nan_f));
    EXPECT_TRUE(std::isnan(nan_first[0]));
    EXPECT_EQ(nan_first[1], 1.0f);
    EXPECT_EQ(nan_first[2], 1.0f);
    EXPECT_TRUE(std::isnan(nan_first[3]));
}

// ------------------------------------------------------------------ clip_ray

TEST(ClipRay, CasesForATallBox) {
    struct Case {
        const char* name;
        vec3 min;
        vec3 max;
        vec3 origin;
        vec3 direction;
        // The entry point, or the ray's own origin when that is inside the box. Zero on a miss.
        vec3 clipped_origin;
        // The vector from the clipped origin to the exit point, not a unit direction, so origin +
        // direction is the end of the segment.
        vec3 clipped_direction;
    };
    const vec3 lo(-1.0f, 0.0f, -1.0f);
    const vec3 hi(1.0f, 10.0f, 1.0f);
    const vec3 z(0.0f, 0.0f, 1.0f);
    const vec3 zero(0.0f);
    // The length of the argument's direction does not matter: 0.5z and 8z give the same segment as
    // z. For the diagonal ray x allows t in [2, 4] and z [1, 3], so the segment runs from t = 2 to
    // 3, starting at (-1, 4, 0) with direction (1, 0, 1). Going down at speed 2 from y = 30, the
    // box is entered at t = 10 and left at 15, which gives -10. A flat box, or an origin on the
    // exit face, also gives a zero direction, though the box was touched.
    const Case cases[] = {
        {"from outside", lo, hi, vec3(0.0f, 5.0f, -10.0f), z, vec3(0.0f, 5.0f, -1.0f), vec3(0.0f, 0.0f, 2.0f)},
        {"short direction, same segment", lo, hi, vec3(0.0f, 5.0f, -10.0f), 0.5f * z, vec3(0.0f, 5.0f, -1.0f),
         vec3(0.0f, 0.0f, 2.0f)},
        {"long direction, same segment", lo, hi, vec3(0.0f, 5.0f, -10.0f), 8.0f * z, vec3(0.0f, 5.0f, -1.0f),
         vec3(0.0f, 0.0f, 2.0f)},
        {"starting inside", lo, hi, vec3(0.0f, 5.0f, 0.0f), z, vec3(0.0f, 5.0f, 0.0f), vec3(0.0f, 0.0f, 1.0f)},
        {"starting inside, going back", lo, hi, vec3(0.0f, 5.0f, 0.5f), -z, vec3(0.0f, 5.0f, 0.5f),
         vec3(0.0f, 0.0f, -1.5f)},
        {"inside by less than 1e-5 moves onto the face", lo, hi, vec3(0.0f, 5.0f, -0.999995f), z,
         vec3(0.0f, 5.0f, -1.0f), vec3(0.0f, 0.0f, 2.0f)},
        {"beside the box", lo, hi, vec3(5.0f, 5.0f, -10.0f), z, zero, zero},
        {"box behind", lo, hi, vec3(0.0f, 5.0f, 10.0f), z, zero, zero},
        {"on the exit face", lo, hi, vec3(0.0f, 5.0f, 1.0f), z, vec3(0.0f, 5.0f, 1.0f), zero},
        {"along an edge", lo, hi, vec3(1.0f, 10.0f, -10.0f), z, vec3(1.0f, 10.0f, -1.0f), vec3(0.0f, 0.0f, 2.0f)},
        {"flat box met from above", vec3(-1.0f, 0.0f, -1.0f), vec3(1.0f, 0.0f, 1.0f), vec3(0.5f, 20.0f, 0.25f),
         vec3(0.0f, -1.0f, 0.0f), vec3(0.5f, 0.0f, 0.25f), zero},
        {"zero direction inside", lo, hi, vec3(0.25f, 5.0f, -0.5f), zero, vec3(0.25f, 5.0f, -0.5f), zero},
        {"zero direction outside", lo, hi, vec3(0.0f, 5.0f, -10.0f), zero, zero, zero},
        {"down through the top", lo, hi, vec3(0.5f, 30.0f, 0.5f), vec3(0.0f, -2.0f, 0.0f),
         vec3(0.5f, 10.0f, 0.5f), vec3(0.0f, -10.0f, 0.0f)},
        {"diagonal through the x and z faces", lo, hi, vec3(-3.0f, 4.0f, -2.0f), vec3(1.0f, 0.0f, 1.0f),
         vec3(-1.0f, 4.0f, 0.0f), vec3(1.0f, 0.0f, 1.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ray clipped = Primitives::clip_ray(Ray{c.origin, c.direction}, c.min, c.max);
        expect_vec3_eq(clipped.origin, c.clipped_origin);
        expect_vec3_eq(clipped.direction, c.clipped_direction);
    }
}

// clip_ray has no separate flag for a miss. The caller recognises one by passing the result to
// is_degenerate, so the zero ray of a miss must pass that test and a real segment, here (0, 0, 2),
// must not.
TEST(ClipRay, MissesAreDegenerateAtThePickersEpsilon) {
    const Ray miss = Primitives::clip_ray(Ray{vec3(5.0f, 5.0f, -10.0f), vec3(0.0f, 0.0f, 1.0f)},
                                          vec3(-1.0f, 0.0f, -1.0f), vec3(1.0f, 10.0f, 1.0f));
    EXPECT_TRUE(Primitives::is_degenerate(miss, 1e-5f));
    const Ray hit = Primitives::clip_ray(Ray{vec3(0.0f, 5.0f, -10.0f), vec3(0.0f, 0.0f, 1.0f)},
                                         vec3(-1.0f, 0.0f, -1.0f), vec3(1.0f, 10.0f, 1.0f));
    EXPECT_FALSE(Primitives::is_degenerate(hit, 1e-5f));
}

// Random rays against a box: a clipped segment lies on the argument's line and
// inside the box, with its ends on the box's surface; a miss is checked by
// walking densely along the ray and finding no point well inside the box.
TEST(ClipRay, RandomRaysAgreeWithPointSampling) {
    // The seed is fixed so that a failure can be repeated. The standard does not specify the
    // distributions' algorithm, so another standard library may draw other rays, and the checks
    // must hold for any of them.
    std::mt19937 rng(20240611u);
    std::uniform_real_distribution<float> coordinate(-20.0f, 20.0f);
    // The target ranges reach 3 units past the box on each side, in x from -3 - 3 = -6 to 4 + 3 =
    // 7.
    std::uniform_real_distribution<float> target_x(-6.0f, 7.0f);
    std::uniform_real_distribution<float> target_y(-3.0f, 5.0f);
    std::uniform_real_distribution<float> target_z(-8.0f, 4.0f);
    const vec3 lo(-3.0f, 0.0f, -5.0f);
    const vec3 hi(4.0f, 2.0f, 1.0f);
    const float size = 10.0f;
    // Comes to 1e-3. The size of 10 is a little more than the box's diagonal, sqrt(49 + 4 + 36),
    // about 9.4.
    const float tolerance = 1e-4f * size;

    // A positive margin enlarges the box and a negative one shrinks it, so the same helper serves
    // for the tolerance on hits and for the depth required on misses.
    auto inside = [&](const vec3& p, float margin) {
        for (int c = 0; c < 3; ++c) {
            if (p[c] < lo[c] - margin || p[c] > hi[c] + margin) {
                return false;
            }
        }
        return true;
    };
    // Tests only that some coordinate lies on a face's plane, which is also true of points far
    // outside the box. It means "on the surface" only together with the inside check.
    auto on_surface = [&](const vec3& p) {
        for (int c = 0; c < 3; ++c) {
            if (std::fabs(p[c] - lo[c]) <= tolerance || std::fabs(p[c] - hi[c]) <= tolerance) {
                return true;
            }
        }
        return false;
    };

    int hits = 0;
    int misses = 0;
    for (int n = 0; n < 2000; ++n) {
        const vec3 origin(coordinate(rng), coordinate(rng), coordinate(rng));
        // Aimed at a region around the box, so that hits and misses both occur.
        const vec3 target(target_x(rng), target_y(rng), target_z(rng));
        // From an origin inside the box the segment would start at that origin and not on the
        // surface. A target very close to the origin would give a poorly defined direction. Such
        // rays count neither as hits nor as misses.
        if (inside(origin, tolerance) || glm::length(target - origin) < 1.0f) {
            continue;
        }
        // With unit length, t is a distance, and the cross products below give the distance from
        // the line directly.
        const vec3 direction = glm::normalize(target - origin);
        SCOPED_TRACE("ray " + std::to_string(n));
        const Ray clipped = Primitives::clip_ray(Ray{origin, direction}, lo, hi);
        // A ray that only grazes an edge gives a segment of almost no length and is taken as a
        // miss too. The sampling allows for that by looking for points at least 0.05 inside the
        // box.
        if (Primitives::is_degenerate(clipped, 1e-5f)) {
            ++misses;
            // Sampling step well below the margin: any crossing of the box
            // deeper than the margin would be seen.
            for (int step = 0; step < 8000; ++step) {
                // The samples reach 80 units along the ray. No point of the box is more than about
                // 41 units from an origin in the range, so they go past the box whichever way the
                // ray points.
                const float t = 0.01f * static_cast<float>(step);
                const vec3 p = origin + t * direction;
                ASSERT_FALSE(inside(p, -0.05f)) << "missed a ray that passes through the box at t = " << t;
            }
            continue;
        }
        ++hits;
        const vec3 start = clipped.origin;
        const vec3 end = clipped.origin + clipped.direction;
        EXPECT_TRUE(inside(start, tolerance));
        EXPECT_TRUE(inside(end, tolerance));
        EXPECT_TRUE(on_surface(start));
        EXPECT_TRUE(on_surface(end));
        // Both ends on the argument's line, the segment pointing the ray's way.
        EXPECT_LT(glm::length(glm::cross(start - origin, direction)), tolerance);
        // The direction has unit length, so the length of the cross product is the end point's
        // distance from the ray's line.
        EXPECT_LT(glm::length(glm::cross(end - origin, direction)), tolerance);
        EXPECT_GE(glm::dot(clipped.direction, direction), 0.0f);
        // The origin is outside the box, so the segment must start ahead of it and not on the
        // backward extension of the line.
        EXPECT_GE(glm::dot(start - origin, direction), -tolerance);
    }
    // The box and the ranges are chosen so that both outcomes are frequent.
    EXPECT_GT(hits, 100);
    // Without a minimum for both counts, the loop could skip nearly all rays, or test only one of
    // the two outcomes, and still pass.
    EXPECT_GT(misses, 100);
}

} // namespace
