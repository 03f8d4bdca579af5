#pragma once

// The bits of the session's lock set. A caller passes several bits at once;
// the monitors are always entered in the order DEAD_THREADS, THREAD, CLASS,
// HEAP, MONITOR, MONITOR_TREE and left in the reverse order. A caller that
// already holds some bits may only add bits that come later in that order.

#include <cstdint>

namespace mervolant {

using LockMask = std::uint32_t;

constexpr LockMask CLASS_LOCK = 1;
constexpr LockMask HEAP_LOCK = 2;
constexpr LockMask THREAD_LOCK = 4;
constexpr LockMask DEAD_THREADS_LOCK = 8;
constexpr LockMask MONITOR_LOCK = 16;
constexpr LockMask MONITOR_TREE_LOCK = 32;

// The entry order of the bits.
constexpr LockMask kLockEntryOrder[6] = {DEAD_THREADS_LOCK, THREAD_LOCK, CLASS_LOCK,
                                         HEAP_LOCK, MONITOR_LOCK, MONITOR_TREE_LOCK};

} // namespace mervolant
