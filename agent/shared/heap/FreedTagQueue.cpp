/*
 * Carries tags from many pushing threads to one consumer through per-thread chains of blocks. A
 * push finds or claims the lane of its thread, writes the tag into the tail block and then raises
 * the lane's produced count; drain compares that count with its own consumed count and reads from
 * the head block. Producer and consumer fields of a lane are kept apart, so the release store of
 * the count and its acquire load are what hands a tag over. Claiming a lane works the same way
 * through its owned flag.
 */
#include "heap/FreedTagQueue.h"

#include <new>

namespace mervolant {

struct FreedTagQueue::Block {
  std::uint64_t tags[kBlockTags];
  std::atomic<Block*> next{nullptr};
};

struct FreedTagQueue::Lane {
  // Starts true so that a new lane already belongs to its creator when it appears in lanes_;
  // otherwise another thread could claim it in between.
  std::atomic<bool> owned{true};
  // The producer's (the owning thread's).
  Block* tail = nullptr;
  std::uint32_t tailIndex = 0;
  std::atomic<std::uint64_t> produced{0};
  // The consumer's.
  Block* head = nullptr;
  std::uint32_t headIndex = 0;
  std::uint64_t consumed = 0;
};

namespace {

FreedTagQueue::Lane* newLane() {
  auto* lane = new (std::nothrow) FreedTagQueue::Lane();
  if (lane == nullptr) return nullptr;
  auto* block = new (std::nothrow) FreedTagQueue::Block();
  if (block == nullptr) {
    delete lane;
    return nullptr;
  }
  lane->tail = block;
  lane->head = block;
  return lane;
}

// The lane of the calling thread; its destructor hands the lane back when
// the thread ends (it touches only the lane, which is never freed).
struct LaneHolder {
  const FreedTagQueue* queue = nullptr;
  FreedTagQueue::Lane* lane = nullptr;
  void release() {
    // The release store pairs with the acquire in the claim, so the next owner sees the tail block
    // and index exactly as this thread left them.
    if (lane != nullptr) lane->owned.store(false, std::memory_order_release);
    lane = nullptr;
    queue = nullptr;
  }
  ~LaneHolder() { release(); }
};
thread_local LaneHolder tLane;

} // namespace

FreedTagQueue::Lane* FreedTagQueue::laneOfThisThread() {
  if (tLane.lane != nullptr) {
    if (tLane.queue == this) return tLane.lane;
    tLane.release();
  }
  // A lane that an ended thread left.
  const std::uint32_t n = laneCount_.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < n; ++i) {
    Lane* lane = lanes_[i].load(std::memory_order_acquire);
    bool free = false;
    // The plain load comes first to avoid a costly exchange on lanes that are visibly taken.
    if (lane != nullptr && !lane->owned.load(std::memory_order_relaxed) &&
        lane->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      tLane.lane = lane;
      tLane.queue = this;
      return lane;
    }
  }
  // The slot is reserved before the lane exists. It can therefore be null while others look at it,
  // and loops over lanes_ have to test for that.
  const std::uint32_t index = lanesReserved_.fetch_add(1, std::memory_order_relaxed);
  if (index >= kMaxLanes) return nullptr;
  Lane* lane = newLane();
  if (lane == nullptr) return nullptr;
  lanes_[index].store(lane, std::memory_order_release);
  // Raises the count to at least index + 1 and never lowers it. If slot 5 is filled before slot 4,
  // the count goes to 6 and the thread with slot 4 leaves it there.
  std::uint32_t count = laneCount_.load(std::memory_order_relaxed);
  while (count < index + 1 &&
         !laneCount_.compare_exchange_weak(count, index + 1, std::memory_order_release, std::memory_order_relaxed)) {
  }
  tLane.lane = lane;
  tLane.queue = this;
  return lane;
}

bool FreedTagQueue::pushInto(Lane* lane, std::uint64_t tag) {
  if (lane->tailIndex == kBlockTags) {
    auto* block = new (std::nothrow) Block();
    // The lane is still unchanged here, so the next push simply tries again.
    if (block == nullptr) return false;
    lane->tail->next.store(block, std::memory_order_release);
    lane->tail = block;
    lane->tailIndex = 0;
  }
  lane->tail->tags[lane->tailIndex++] = tag;
  // A lane has one producer at a time, so a load and a store are enough. The release makes the tag
  // visible before the count that announces it.
  lane->produced.store(lane->produced.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return true;
}

bool FreedTagQueue::push(std::uint64_t tag) {
  bool pushed = false;
  if (Lane* lane = laneOfThisThread()) {
    pushed = pushInto(lane, tag);
  } else {
    while (sharedBusy_.test_and_set(std::memory_order_acquire)) {
    }
    Lane* shared = shared_.load(std::memory_order_relaxed);
    if (shared == nullptr) {
      shared = newLane();
      if (shared != nullptr) shared_.store(shared, std::memory_order_release);
    }
    if (shared != nullptr) pushed = pushInto(shared, tag);
    sharedBusy_.clear(std::memory_order_release);
  }
  if (pushed) pushed_.fetch_add(1, std::memory_order_release);
  return pushed;
}

bool FreedTagQueue::hasPending() const { return pushed_.load(std::memory_order_acquire) != drained_; }

std::uint64_t FreedTagQueue::drain(void (*take)(std::uint64_t, void*), void* context, std::uint64_t limit) {
  std::uint64_t done = 0;
  auto drainLane = [&](Lane* lane) {
    if (lane == nullptr) return;
    std::uint64_t available = lane->produced.load(std::memory_order_acquire) - lane->consumed;
    while (available > 0 && done < limit) {
      // Moves on only when another tag is known to be there. After exactly 4096 tags the full
      // block stays, because the next may not be linked yet; tag 4097 proves that it is and that
      // the producer has left the old block.
      if (lane->headIndex == kBlockTags) {
        // The producer linked the next block before it wrote into it.
        Block* next = lane->head->next.load(std::memory_order_acquire);
        delete lane->head;
        lane->head = next;
        lane->headIndex = 0;
      }
      take(lane->head->tags[lane->headIndex++], context);
      ++lane->consumed;
      --available;
      ++done;
    }
  };
  const std::uint32_t n = laneCount_.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < n && done < limit; ++i) drainLane(lanes_[i].load(std::memory_order_acquire));
  if (done < limit) drainLane(shared_.load(std::memory_order_acquire));
  drained_ += done;
  return done;
}

void FreedTagQueue::leaveLane() {
  if (tLane.queue == this) tLane.release();
}

FreedTagQueue& freedTagQueue() {
  static FreedTagQueue* const queue = new FreedTagQueue();
  return *queue;
}

} // namespace mervolant
