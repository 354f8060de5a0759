// The process's malloc arenas: how many heaps glibc's malloc may keep.
//
// By default glibc gives threads their own arenas, up to eight per core, and
// each arena keeps its own free memory. The sensor runs many threads that
// allocate little and seldom, so each arena holds memory that the others
// cannot reuse; two arenas serve it without contention worth measuring and
// keep several MiB less resident.
#pragma once

namespace qel::runtime {

// Limits malloc to two arenas, unless the environment chose a number
// (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES). Call it first thing in
// main, before any other thread starts: threads that have taken an arena keep
// it. Never fails; a malloc without the setting ignores it.
void LimitMallocArenas();

}  // namespace qel::runtime
