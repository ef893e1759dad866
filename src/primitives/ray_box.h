// The ray, box and triangle queries every click runs (Primitives.h declares
// them with their contracts). Defined inline here, and forced inline where
// the compiler allows it, so that the picker's CPU-specific copy takes them in
// whole: their fused multiply-adds then become its instructions instead of
// library calls, and there is still one definition of each.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "primitives/always_inline.h"
#include "primitives/exact_fma.h"
#include "primitives/Primitives.h"

namespace Primitives {

QUILLMERE_ALWAYS_INLINE inline glm::vec3 get_point(const Ray& ray, float t) {
    // One rounding per component, so a point on the segment does not depend on
    // whether the compiler would have fused the multiply and the add.
    return {exact_fma(t, ray.direction.x, ray.origin.x), exact_fma(t, ray.direction.y, ray.origin.y),
            exact_fma(t, ray.direction.z, ray.origin.z)};
}

QUILLMERE_ALWAYS_INLINE inline bool is_degenerate(const Ray& ray, float epsilon) {
    return std::fabs(ray.direction.x) < epsilon && std::fabs(ray.direction.y) < epsilon &&
           std::fabs(ray.direction.z) < epsilon;
}

QUILLMERE_ALWAYS_INLINE inline OBB aabb_to_obb(const glm::vec3& min, const glm::vec3& max) {
    OBB box;
    box.half_extents = (max - min) * 0.5f;
    box.centre = min + box.half_extents;
    return box;
}

QUILLMERE_ALWAYS_INLINE inline bool ray_obb_intersect(const Ray& ray, const OBB& box, float* near_t, float* far_t) {
    float t_min = -FLT_MAX;
    float t_max = FLT_MAX;
    const glm::vec3 to_centre = box.centre - ray.origin;
    for (int i = 0; i < 3; ++i) {
        const float h = box.half_extents[i];
        const float e = glm::dot(box.axes[i], to_centre);
        const float f = glm::dot(box.axes[i], ray.direction);
        // NOTE: 1e-19 rather than 0: 1 / f then stays below 1e19, far from
        // overflow (a subnormal f would make it infinite, and 0 x infinity is
        // NaN), and a slab this nearly parallel is crossed only beyond 1e19
        // times its distance, past any segment the picker clips; such a ray
        // is tested by its origin below.
        if (std::fabs(f) > 1e-19f) {
            const float inverse = 1.0f / f;
            float t1 = (e - h) * inverse;
            float t2 = (e + h) * inverse;
            if (t1 > t2) std::swap(t1, t2);
            if (t1 > t_min) t_min = t1;
            if (t2 < t_max) t_max = t2;
            if (t_min > t_max || t_max < 0.0f) return false;
        } else if (-e - h > 0.0f || h - e < 0.0f) {
            // Parallel to this slab and outside it; on a face counts as inside.
            return false;
        }
    }
    // An origin a hair (under 1e-5) behind the entry face still counts as
    // outside, so a segment that starts on the face keeps its start there.
    if (t_min < 0.0f && std::fabs(t_min) >= 1e-5f) {
        *near_t = t_max;
    } else {
        *near_t = t_min;
        if (far_t != nullptr) *far_t = t_max;
    }
    return true;
}

QUILLMERE_ALWAYS_INLINE inline Ray clip_ray(const Ray& ray, const glm::vec3& min, const glm::vec3& max) {
    const OBB box = aabb_to_obb(min, max);
    float near_t = 0.0f;
    // Stays infinite when the origin is inside: then near_t holds the exit.
    float far_t = std::numeric_limits<float>::infinity();
    if (!ray_obb_intersect(ray, box, &near_t, &far_t)) return Ray{};
    const glm::vec3 a = get_point(ray, near_t);
    if (far_t > FLT_MAX) return Ray{ray.origin, a - ray.origin};
    const glm::vec3 b = get_point(ray, far_t);
    return Ray{a, b - a};
}

// glm::cross's and glm::dot's arithmetic, operation for operation, in the
// caller's instructions: a library template is not inlined into a function
// built for another CPU.
QUILLMERE_ALWAYS_INLINE inline glm::vec3 cross_product(const glm::vec3& a, const glm::vec3& b) {
    return {a.y * b.z - b.y * a.z, a.z * b.x - b.z * a.x, a.x * b.y - b.x * a.y};
}

QUILLMERE_ALWAYS_INLINE inline float dot_product(const glm::vec3& a, const glm::vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

QUILLMERE_ALWAYS_INLINE inline bool ray_triangle_intersect(const Ray& ray, const Triangle& triangle, float* t) {
    const glm::vec3 e1 = triangle.p1 - triangle.p0;
    const glm::vec3 e2 = triangle.p2 - triangle.p0;
    const glm::vec3 q1 = cross_product(ray.direction, e2);
    const float det = dot_product(e1, q1);
    // 2^-23 on the raw determinant: it scales with the ray's and the edges' lengths.
    if (std::fabs(det) < 1.1920929e-7f) return false;
    const float inverse = 1.0f / det;
    const glm::vec3 s = ray.origin - triangle.p0;
    const float u = dot_product(s, q1) * inverse;
    if (u < 0.0f) return false;
    const glm::vec3 q2 = cross_product(s, e1);
    const float v = dot_product(ray.direction, q2) * inverse;
    if (v < 0.0f || u + v > 1.0f) return false;
    *t = dot_product(e2, q2) * inverse;
    return true;
}

QUILLMERE_ALWAYS_INLINE inline glm::vec4 left_top_right_bottom(glm::vec2 a, glm::vec2 b) {
    float left = a.x;
    float right = b.x;
    if (a.x > b.x) std::swap(left, right);
    float top = a.y;
    float bottom = b.y;
    if (a.y > b.y) std::swap(top, bottom);
    return {left, top, right, bottom};
}

} // namespace Primitives
