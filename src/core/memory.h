// Giving freed memory back to the system.
//
// glibc keeps what a thread freed in that thread's arena for later
// allocations. A released whisper model (tens to hundreds of MiB, allocated
// and freed on worker and session threads) would stay in the process's
// resident memory, arena after arena, although nothing uses it: the idle
// program grew by about 50 MiB per arena over a few dictations.
#pragma once

namespace vellora::memory {

// Makes every thread allocate from the main arena. Extra arenas only spare
// threads from waiting for one another in malloc, which this program's
// threads seldom do at once; each of them keeps a few MiB of its own after
// a trim, and more when live allocations pin its memory. Call it first in
// main, before any thread starts.
void use_one_arena();

// Returns the free memory of every arena to the system. Call it after
// releasing something large; it takes a few milliseconds.
void return_freed();

}  // namespace vellora::memory
