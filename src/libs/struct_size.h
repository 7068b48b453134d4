// SPDX-License-Identifier: MIT
// The rule for a caller's struct of a newer release than this library:
// accepted only if it asks nothing this version does not know. Internal:
// not installed.
#ifndef SYSSPAWN_STRUCT_SIZE_H
#define SYSSPAWN_STRUCT_SIZE_H

#include <cstddef>

namespace sysspawn_detail {

// Every byte of `object` from `known` up to `size` is zero.
inline bool newer_bytes_zero(const void* object, size_t known, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(object);
    for (size_t i = known; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace sysspawn_detail

#endif
