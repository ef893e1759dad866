// QUILLMERE_ALWAYS_INLINE: a function the compiler must inline where it can
// be told to (GCC and clang), so that a caller's CPU-specific copy takes it in
// whole; elsewhere an ordinary inline function.
#pragma once

#if defined(__GNUC__)
#define QUILLMERE_ALWAYS_INLINE __attribute__((always_inline))
#else
#define QUILLMERE_ALWAYS_INLINE
#endif
