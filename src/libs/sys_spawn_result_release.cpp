// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "sysspawn.h"

// A 1.2.0-sized result has no buffer fields: nothing to free, nothing to touch.
void SYS_spawn_result_release(SYS_spawn_result* result) {
    if (!result || result->size < SYS_SPAWN_RESULT_SIZE_1_3) return;
    std::free(result->out);
    std::free(result->err);
    result->out = result->err = nullptr;
    result->out_size = result->err_size = 0;
}
