/*
 * Thin wrappers over glibc's mallopt and malloc_trim, ignoring what each returns.
 */
#include "core/memory.h"

#include <malloc.h>

namespace vellora::memory {

void use_one_arena() { ::mallopt(M_ARENA_MAX, 1); }

void return_freed() { ::malloc_trim(0); }

}  // namespace vellora::memory
