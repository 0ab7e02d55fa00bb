#pragma once
// Memory that a large job (an image, a file transfer) used goes back to the system once the job
// is done, so a program that runs all day does not keep what its biggest job took.

namespace danvelo::base {

// At process start, before other threads: every thread allocates from one arena, so memory one
// thread frees is not kept apart for it alone.
void limit_allocator_arenas();

// A large job has ended: a moment later (so that what its last steps free is included), free
// memory of the allocator is handed back to the system. Calls close together share one release.
// Never waits.
void release_free_memory_soon();

}  // namespace danvelo::base
