/*
 * Turns a recorded allocation into a 64-bit tag plus a pooled slot record, and back. The
 * generation is split between the two, so decoding and restamping need both halves. A mark or a
 * reset saves the current generation as its reference and then advances it, which makes later
 * allocations compare as newer. Each time the generation reaches a multiple of 4096, a sweep pulls
 * old tags and both references closer to the current one, so that comparing 14-bit values stays
 * unambiguous. Encoding, remapping, restamping and generation changes rely on HEAP_LOCK being
 * held.
 */
#include "heap/AllocationTag.h"

#include <cstring>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "cpu/CallStackTree.h"
#include "heap/Heapdump.h"

namespace mervolant {

// Starting at 1, with both references at 0, makes allocations count as recorded and as new before
// the first reset or mark.
std::atomic<std::uint32_t> gAllocationGeneration{1};
std::atomic<std::uint32_t> gMarkedGeneration{0};
std::atomic<std::uint64_t> gMarkedTagCounter{0};
std::atomic<std::uint32_t> gMarkMode{0};
std::atomic<std::uint32_t> gResetGeneration{0};

namespace {

// Record sizes by kind (index 0 unused).
constexpr std::uint32_t kSlotSizes[5] = {0, 8, 12, 12, 16};

// Never destroyed: the free path and heap iterations may run while the
// process ends.
StandaloneTableInstancePool* const gSlotPools[5] = {
    nullptr,
    new StandaloneTableInstancePool(kSlotSizes[KIND_OBJECT]),
    new StandaloneTableInstancePool(kSlotSizes[KIND_TIMED_OBJECT]),
    new StandaloneTableInstancePool(kSlotSizes[KIND_ARRAY]),
    new StandaloneTableInstancePool(kSlotSizes[KIND_TIMED_ARRAY]),
};

// While this is null, a sweep moves only the two references.
std::atomic<TaggedObjectSweep*> gTaggedObjectSweep{nullptr};
// Set by the first tag made and never cleared.
std::atomic<bool> gAnyAllocationTagged{false};

// Slot fields by kind: the node word (node | generation bits 0..2) at 0 for
// every kind, as one u64 (kinds 1 and 4) or two u32 halves (kinds 2 and 3,
// the same bytes on this little-endian platform); the size at 8 (kind 3 and
// 4); the time at 8 (kind 2) or 12 (kind 4).
std::uint64_t loadNodeWord(const char* record, std::uint32_t kind) {
  // The copies through memcpy put no alignment demand on the record.
  if (kind == KIND_TIMED_OBJECT || kind == KIND_ARRAY) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::memcpy(&low, record, 4);
    std::memcpy(&high, record + 4, 4);
    return static_cast<std::uint64_t>(high) << 32 | low;
  }
  std::uint64_t word = 0;
  std::memcpy(&word, record, 8);
  return word;
}

// Has to split the word for the same kinds as loadNodeWord.
void storeNodeWord(char* record, std::uint32_t kind, std::uint64_t word) {
  if (kind == KIND_TIMED_OBJECT || kind == KIND_ARRAY) {
    auto low = static_cast<std::uint32_t>(word);
    auto high = static_cast<std::uint32_t>(word >> 32);
    std::memcpy(record, &low, 4);
    std::memcpy(record + 4, &high, 4);
    return;
  }
  std::memcpy(record, &word, 8);
}

std::uint32_t load32(const char* at) {
  std::uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return v;
}

void store32(char* at, std::uint32_t v) { std::memcpy(at, &v, 4); }

// Generation 13 leaves its low bits, 5, here, while the tag keeps 13 & 0x3FF8 = 8; decoding joins
// 8 | 5 = 13. This needs node addresses whose low three bits are 0.
std::uint64_t nodeWord(CallStackTree* node, std::uint32_t generation) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node)) |
         (generation & AllocationTagLayout::kGenerationLowMask);
}

// Advances the generation by one after the caller moved a reference to the
// current value; every kSweepInterval generations the window is swept.
void advanceGenerationLocked() {
  // A separate load and store are enough because writers are serialized by HEAP_LOCK.
  std::uint32_t next = gAllocationGeneration.load(std::memory_order_relaxed) + 1;
  gAllocationGeneration.store(next, std::memory_order_relaxed);
  // The new value is stored first, since the sweep takes it as the window's current generation. A
  // swept value is at most 2051 behind, so it is at most 2051 + 4096 = 6147 behind at the next
  // sweep, below the half window of 8192.
  if (next % GenerationWindow::kSweepInterval == 0) {
    sweepGenerationWindow(gTaggedObjectSweep.load(std::memory_order_acquire));
  }
}

} // namespace

// The kind must be 1 to 4: entry 0 is null and larger kinds lie outside the array. Callers that
// start from a tag check its kind first.
StandaloneTableInstancePool& slotPool(std::uint32_t kind) { return *gSlotPools[kind]; }

bool anyAllocationTagged() { return gAnyAllocationTagged.load(std::memory_order_relaxed); }

bool isSequentialTagNewSinceMark(std::uint64_t tag) {
  return tag > gMarkedTagCounter.load(std::memory_order_relaxed);
}

std::uint64_t encodeAllocationTagLocked(AllocationInfo* info, std::uint32_t sizeUnits, int typeCode,
                                        ClassData* classData, CallStackTree* node, bool timed, std::uint32_t time) {
  std::uint32_t kind = 0;
  std::uint32_t classId = 0;
  ClassData* recordUsed = classData;
  if (typeCode >= ARRAY_TYPE_OBJECT && typeCode <= ARRAY_TYPE_LAST_PRIMITIVE) {
    kind = timed ? KIND_TIMED_ARRAY : KIND_ARRAY;
    if (typeCode == ARRAY_TYPE_OBJECT) {
      if (classData == nullptr) return 0;
      // Object arrays carry the id of the class record passed in, primitive arrays their type
      // code; for the latter the passed classData is ignored.
      classId = classData->_id;
    } else {
      classId = static_cast<std::uint32_t>(typeCode);
      recordUsed = builtInClassData(typeCode);
    }
  } else {
    if (classData == nullptr) return 0;
    kind = timed ? KIND_TIMED_OBJECT : KIND_OBJECT;
    classId = classData->_id;
  }
  // Checked before a slot is taken, so a refused allocation uses up no slot. A larger id would be
  // cut by the mask in makeAllocationTag and name another class.
  if (classId < 1 || classId > AllocationTagLayout::kMaxClassId) return 0;

  StandaloneTableInstancePool& pool = slotPool(kind);
  std::uint32_t slotId = pool.takeId();
  // Id 0 means that the pool gave no slot. The result 0 has kind 0, so isAllocationTag rejects it.
  if (slotId == 0) return 0;
  // Read once, so that the low bits in the slot and the high bits in the tag come from the same
  // generation.
  const std::uint32_t generation = gAllocationGeneration.load(std::memory_order_relaxed);
  char* record = static_cast<char*>(pool.get(slotId));
  storeNodeWord(record, kind, nodeWord(node, generation));
  switch (kind) {
    case KIND_TIMED_OBJECT:
      store32(record + 8, time);
      break;
    case KIND_ARRAY:
      store32(record + 8, sizeUnits);
      break;
    case KIND_TIMED_ARRAY:
      store32(record + 8, sizeUnits);
      store32(record + 12, time);
      break;
    default:
      break;
  }
  gAnyAllocationTagged.store(true, std::memory_order_relaxed);
  info->time = time;
  info->classData = recordUsed;
  info->node = node;
  info->sizeUnits = sizeUnits;
  return makeAllocationTag(kind, generation, classId, slotId);
}

std::uint64_t encodeAllocationTag(ProfilingSession* session, JNIEnv* env, AllocationInfo* info,
                                  std::uint32_t sizeUnits, int typeCode, ClassData* classData, CallStackTree* node,
                                  bool timed, std::uint32_t time) {
  // Held until the return, so it covers taking the slot, filling it and reading the generation.
  SessionLock hold(session, HEAP_LOCK, env);
  return encodeAllocationTagLocked(info, sizeUnits, typeCode, classData, node, timed, time);
}

bool decodeAllocationTag(std::uint64_t tag, bool release, AllocationInfo* info, std::uint32_t* classId,
                         std::uint32_t* generation) {
  const std::uint32_t kind = allocationTagKind(tag);
  // Must come before slotPool, which has no pool for kind 0 or for 5 to 7.
  if (kind < KIND_OBJECT || kind > KIND_TIMED_ARRAY) return false;
  const std::uint32_t slotId = allocationTagSlotId(tag);
  StandaloneTableInstancePool& pool = slotPool(kind);
  const char* record = static_cast<const char*>(pool.find(slotId));
  if (record == nullptr) return false;
  const std::uint64_t word = loadNodeWord(record, kind);
  *classId = allocationTagClassId(tag);
  *generation = allocationTagGenerationHigh(tag) | static_cast<std::uint32_t>(word & AllocationTagLayout::kGenerationLowMask);
  // Clears the three generation bits to get the node address back. info->classData is not set
  // here; the caller gets only the class id.
  info->node = reinterpret_cast<CallStackTree*>(static_cast<std::uintptr_t>(word & ~std::uint64_t{7}));
  switch (kind) {
    case KIND_OBJECT:
      info->time = 0;
      break;
    case KIND_TIMED_OBJECT:
      info->time = load32(record + 8);
      break;
    case KIND_ARRAY:
      info->time = 0;
      info->sizeUnits = load32(record + 8);
      break;
    default:
      info->sizeUnits = load32(record + 8);
      info->time = load32(record + 12);
      break;
  }
  // Comes after all reads of the record, because a released slot can be handed out again and
  // overwritten.
  if (release) pool.release(slotId);
  return true;
}

void remapAllocationTagNode(std::uint64_t tag, Heapdump* heapdump) {
  const std::uint32_t kind = allocationTagKind(tag);
  if (kind < KIND_OBJECT || kind > KIND_TIMED_ARRAY || heapdump == nullptr) return;
  char* record = static_cast<char*>(slotPool(kind).find(allocationTagSlotId(tag)));
  if (record == nullptr) return;
  const std::uint64_t word = loadNodeWord(record, kind);
  auto* node = reinterpret_cast<CallStackTree*>(static_cast<std::uintptr_t>(word & ~std::uint64_t{7}));
  CallStackTree* mapped = heapdump->getAllocationNode(nullptr, node, false);
  // Only the address part changes. The generation bits are carried over, because the tag holds
  // just the upper bits and would otherwise decode to another generation.
  storeNodeWord(record, kind,
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(mapped)) |
                    (word & AllocationTagLayout::kGenerationLowMask));
}

std::uint32_t startTagGeneration(ProfilingSession* session, JNIEnv* env, std::uint32_t mode) {
  SessionLock hold(session, HEAP_LOCK, env);
  // The reference is taken before the advance: with current generation 7 the mark becomes 7 and
  // new allocations get 8, so those of 7 are old and those of 8 are new.
  gMarkedGeneration.store(gAllocationGeneration.load(std::memory_order_relaxed), std::memory_order_relaxed);
  gMarkedTagCounter.store(gTagCounter.load(), std::memory_order_relaxed);
  const std::uint32_t previous = gMarkMode.exchange(mode, std::memory_order_relaxed);
  advanceGenerationLocked();
  return previous;
}

void startResetGenerationLocked() {
  // Same order as for a mark: what was allocated up to now no longer counts for recording, what
  // follows does.
  gResetGeneration.store(gAllocationGeneration.load(std::memory_order_relaxed), std::memory_order_relaxed);
  advanceGenerationLocked();
}

// The release store pairs with the acquire load in advanceGenerationLocked, so a sweep sees the
// object fully built.
void setTaggedObjectSweep(TaggedObjectSweep* sweep) { gTaggedObjectSweep.store(sweep, std::memory_order_release); }

GenerationWindow::GenerationWindow(std::uint32_t currentGeneration, std::uint32_t resetGeneration,
                                   std::uint32_t markedGeneration)
    : current(currentGeneration),
      reset(resetGeneration),
      marked(markedGeneration),
      floor(currentGeneration - kKeptAge) {}

// With current 4096, reset 100 and mark 1000, the floor is 2048. Generations 50 and 100 become
// 2045, 500 and 1000 become 2046, and 2000 becomes 2047. So 500 still comes after the reset but
// not after the mark, as before.
std::uint32_t GenerationWindow::map(std::uint32_t generation) const {
  // Ages (current - value) order the values without wrapping.
  auto age = [this](std::uint32_t v) { return current - v; };
  // An age of exactly kKeptAge stays; that value is the floor itself.
  if (age(generation) <= kKeptAge) return generation;
  // The references that are old themselves, older first.
  std::uint32_t old[2];
  // Only references beyond the kept age split the old range. Equal ones are entered once, and a
  // younger one stays at or above the floor, over all moved values.
  int n = 0;
  for (std::uint32_t ref : {reset, marked}) {
    if (age(ref) > kKeptAge && (n == 0 || ref != old[0])) old[n++] = ref;
  }
  if (n == 2 && age(old[1]) > age(old[0])) std::swap(old[0], old[1]);
  // Below (or at) the older old reference, between the two, above both.
  int rank = 0;
  while (rank < n && age(generation) < age(old[rank])) ++rank;
  // The rank is 0 to 2, so the results are floor - 3 to floor - 1 and never meet an unmoved
  // generation.
  return floor - 3 + static_cast<std::uint32_t>(rank);
}

// Expects a tag of kind 1 to 4. A tag whose slot does not exist is returned unchanged.
std::uint64_t restampAllocationTag(std::uint64_t tag, std::uint32_t generation) {
  const std::uint32_t kind = allocationTagKind(tag);
  char* record = static_cast<char*>(slotPool(kind).find(allocationTagSlotId(tag)));
  if (record == nullptr) return tag;
  const std::uint64_t word = loadNodeWord(record, kind);
  // Low bits go to the slot and high bits into the new tag. The caller must store the returned
  // tag, or the two halves belong to different generations.
  storeNodeWord(record, kind, (word & ~std::uint64_t{7}) | (generation & AllocationTagLayout::kGenerationLowMask));
  return makeAllocationTag(kind, generation, allocationTagClassId(tag), allocationTagSlotId(tag));
}

void sweepGenerationWindow(TaggedObjectSweep* sweep) {
  // A fixed copy of the three values, so tags and references are all moved by the same mapping.
  const GenerationWindow window(gAllocationGeneration.load(std::memory_order_relaxed),
                                gResetGeneration.load(std::memory_order_relaxed),
                                gMarkedGeneration.load(std::memory_order_relaxed));
  if (sweep != nullptr) {
    sweep->forEachTag(
        [](std::uint64_t* tag, void* context) {
          // Sequential tags carry no generation and stay as they are.
          if (!isAllocationTag(*tag)) return;
          const auto& w = *static_cast<const GenerationWindow*>(context);
          AllocationInfo info;
          std::uint32_t classId = 0;
          std::uint32_t generation = 0;
          if (!decodeAllocationTag(*tag, false, &info, &classId, &generation)) return;
          // With current 20480, a tag value of 3616 has age (20480 - 3616) & 0x3FFF = 480 and
          // expands to 20000.
          const std::uint32_t full = w.expand(generation);
          const std::uint32_t moved = w.map(full);
          if (moved != full) *tag = restampAllocationTag(*tag, moved);
        },
        const_cast<GenerationWindow*>(&window));
  }
  // The references move even without a sweep object, and by the same map as the tags, so their
  // order relative to the tags holds.
  gResetGeneration.store(window.map(window.reset), std::memory_order_relaxed);
  gMarkedGeneration.store(window.map(window.marked), std::memory_order_relaxed);
}

} // namespace mervolant
