#pragma once

// The tags of freed objects on their way from the VM's free events to the
// heap part. The JVM posts ObjectFree on its service thread (JDK 17 and 25,
// measured by tests/e2e/test_object_free_thread.py: every free of 700,000
// came from "Service Thread", also during our own heap iterations, and every
// probed callback ran while a Java thread kept running), so frees run
// concurrently with recording threads and must never wait for HEAP_LOCK: a
// thread that holds it may be blocked in the VM behind the service thread.
//
// Each posting thread owns a lane, a single-producer queue of blocks of
// tags: pushing writes the tag and publishes the lane's count with a release
// store, allocating a block now and then and never waiting for a lock that
// a consumer holds. One consumer at a time, the holder of HEAP_LOCK, takes
// the tags of every lane. Lanes are never freed; a thread that ends leaves
// its lane to the next thread that posts. Should more threads post at once
// than there are lanes, the surplus shares one lane behind a spin lock that
// only producers take.

#include <atomic>
#include <cstdint>

namespace mervolant {

class FreedTagQueue {
 public:
  static constexpr std::uint32_t kBlockTags = 4096;
  static constexpr std::uint32_t kMaxLanes = 64;

  // From any thread; never waits for the consumer. False only when no
  // memory could be had for a new block: the tag is then dropped.
  bool push(std::uint64_t tag);

  // Whether tags are waiting, and about how many; racy hints for the
  // consumer, without a lock.
  bool hasPending() const;
  std::uint64_t pendingCount() const { return pushed_.load(std::memory_order_acquire) - drained_; }

  // Hands at most `limit` waiting tags, oldest first per lane, to `take`
  // (called as take(tag, context)); answers how many. One consumer at a time
  // (the caller holds HEAP_LOCK).
  std::uint64_t drain(void (*take)(std::uint64_t tag, void* context), void* context, std::uint64_t limit);

  // The calling thread gives its lane back (its thread ends).
  void leaveLane();
  // Tags pushed and taken so far.
  std::uint64_t pushedCount() const { return pushed_.load(std::memory_order_acquire); }

  struct Block;
  struct Lane;

 private:
  Lane* laneOfThisThread();
  static bool pushInto(Lane* lane, std::uint64_t tag);

  std::atomic<Lane*> lanes_[kMaxLanes] = {};
  std::atomic<std::uint32_t> lanesReserved_{0};
  std::atomic<std::uint32_t> laneCount_{0};  // lanes_ below it may be set
  std::atomic<Lane*> shared_{nullptr};       // the lane of the surplus
  std::atomic_flag sharedBusy_ = ATOMIC_FLAG_INIT;
  std::atomic<std::uint64_t> pushed_{0};
  std::uint64_t drained_ = 0;  // the consumer's
};

// The queue of the process; never destroyed.
FreedTagQueue& freedTagQueue();

} // namespace mervolant
