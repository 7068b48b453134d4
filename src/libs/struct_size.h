// SPDX-License-Identifier: MIT
// The rule for a caller's struct of a newer release than this library:
// accepted only if it asks nothing this version does not know. Internal:
// not installed.
#ifndef SYSSPAWN_STRUCT_SIZE_H
#define SYSSPAWN_STRUCT_SIZE_H

#include <cstddef>

#include "sysspawn.h"

namespace sysspawn_detail {

// Every byte of `object` from `known` up to `size` is zero.
inline bool newer_bytes_zero(const void* object, size_t known, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(object);
    for (size_t i = known; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Element `i` of a caller's array of results. The array was laid out with
// the caller's struct size, which the first element tells (an older release's
// is smaller than ours); a size no release had is taken as ours.
inline SYS_spawn_result* nth_result(SYS_spawn_result* results, size_t i) {
    size_t stride = results->size;
    if (stride != SYS_SPAWN_RESULT_SIZE_1_2 && stride != SYS_SPAWN_RESULT_SIZE_1_3 &&
        stride != SYS_SPAWN_RESULT_SIZE_1_4 && stride < sizeof(SYS_spawn_result))
        stride = sizeof(SYS_spawn_result);
    return reinterpret_cast<SYS_spawn_result*>(reinterpret_cast<char*>(results) + i * stride);
}

}  // namespace sysspawn_detail

#endif
