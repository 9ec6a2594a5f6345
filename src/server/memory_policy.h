// How the service's heap gives memory back to the system. The C library's allocator keeps freed
// memory in its arenas (one per thread that allocated, up to eight per core) and returns only the
// free top of each heap; a burst of large buffers (a big request body, a big reply) or of many
// connections leaves the process holding what it no longer uses. Two measures, chosen by
// measurement (bench/memory_after_load.sh):
//   - at start-up, buffers of MALLOC_MMAP_THRESHOLD_BYTES and more get mappings of their own, so
//     that each is given back at its free (the allocator's own threshold would rise with the first
//     large buffer freed and keep later ones in the heap);
//   - a thread of its own looks at the process's CPU time every MEMORY_TRIM_PERIOD_MS, and after a
//     busy period, at the first quiet one, returns every free page of every arena (malloc_trim), so
//     that an idle service holds about what it uses.
//
// Thread-safety: apply_at_start() once, before other threads allocate; the others from any thread.
#pragma once

#include <cstdint>

namespace trel::web::memory_policy {

// Sets the mmap threshold (see above). Call once at start-up, before the threads start.
void apply_at_start();

// Starts the trimming thread (detached, never ends); nothing when MEMORY_TRIM_PERIOD_MS is 0.
void start_idle_trim();

// Gives every free page of the heap back now; true when the allocator released some.
bool trim_now();

// The number of trims made by the trimming thread so far (for tests).
std::uint64_t trims();

}  // namespace trel::web::memory_policy
