// How the process's heap gives memory back to the system.
//
// glibc's allocator keeps what is freed inside its arenas (by default up to
// eight per core, a thread taking another arena whenever its own is busy)
// and returns memory to the system only from the top of each heap. When one
// part of the process frees much at once (a cache cleaning drops thousands
// of objects that many worker threads allocated), the pages stay resident,
// and as the space is filled again through other arenas the resident size
// creeps up round after round although the live heap does not grow. Two
// measures bound it: fewer arenas, set once at start-up, and a release of
// every free page after such a burst of frees.
#pragma once

// Arenas per online processor that the allocator may create (glibc's own
// default is eight).
constexpr int HEAP_ARENAS_PER_CORE = 2;

// Caps the allocator's arenas at HEAP_ARENAS_PER_CORE per online processor,
// unless the administrator chose a number (MALLOC_ARENA_MAX or
// GLIBC_TUNABLES in the environment). Called once at start-up, before any
// thread is created.
void heap_arenas_limit();

// Asks for the heap's free pages to be returned to the system soon. Cheap
// and safe under any lock: the work is done later by heap_release_run.
void heap_release_request();

// Returns the free pages of every arena (malloc_trim) when a release was
// asked for since the last run; otherwise does nothing. A timer job
// (argument unused): trimming takes milliseconds under load and takes each
// arena's lock in turn, so it runs on the timer thread, never under a lock
// of the area that freed the memory.
void heap_release_run(void* unused);

// Whether a release was asked for and has not run yet.
bool heap_release_pending();
