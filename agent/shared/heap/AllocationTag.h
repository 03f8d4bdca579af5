#pragma once

// The 64-bit JVMTI tag of a recorded allocation and the slot record behind
// it. A tag is
//   kind << 61 | (generation & 0x3FF8) << 47 | class id << 29 | slot id
// kind 1 plain object, 2 object with time, 3 array, 4 array with time (0 is
// a sequential tag, 5..7 are never made); the class id is the ClassData id
// of the object's class (object arrays too), or the array type code 4..11 of
// a primitive array; the slot id names a record of the kind's pool, which
// holds the allocation node with the generation's bits 0..2 in its low three
// bits (nodes are 8-byte aligned), the array size in 4-byte units and the
// allocation time in milliseconds:
//   kind 1: u64 node                kind 2: u32 node low, u32 node high, u32 time
//   kind 3: u32 node low, u32 node high, u32 size   kind 4: u64 node, u32 size, u32 time
//
// Generations are 14-bit values in tags and compared modulo 2^14 with the
// 32-bit references (half a window either side counts); a sweep over the
// tagged objects every 4096 generations moves old generations up, so that
// no live tag and no reference is ever half a window behind the current one.

#include <atomic>
#include <cstdint>

#include <jni.h>

#include "runtime/StandaloneTableInstancePool.h"

namespace mervolant {

class CallStackTree;
class ClassData;
class Heapdump;
class ProfilingSession;

enum AllocationKind : std::uint32_t {
  KIND_SEQUENTIAL = 0,
  KIND_OBJECT = 1,
  KIND_TIMED_OBJECT = 2,
  KIND_ARRAY = 3,
  KIND_TIMED_ARRAY = 4,
};

struct AllocationTagLayout {
  static constexpr int kKindShift = 61;
  static constexpr int kGenerationShift = 47;
  static constexpr std::uint32_t kGenerationHighMask = 0x3FF8;  // bits 3..13 go into the tag
  static constexpr std::uint32_t kGenerationLowMask = 7;        // bits 0..2 go into the slot's node
  static constexpr std::uint32_t kGenerationMask = 0x3FFF;
  static constexpr std::uint32_t kGenerationHalfWindow = 0x2000;
  static constexpr int kClassShift = 29;
  static constexpr std::uint32_t kMaxClassId = 0x1FFFFF;
  static constexpr std::uint32_t kMaxSlotId = 0x1FFFFFFF;
};

inline std::uint64_t makeAllocationTag(std::uint32_t kind, std::uint32_t generation, std::uint32_t classId,
                                       std::uint32_t slotId) {
  using L = AllocationTagLayout;
  return static_cast<std::uint64_t>(kind) << L::kKindShift |
         static_cast<std::uint64_t>(generation & L::kGenerationHighMask) << L::kGenerationShift |
         static_cast<std::uint64_t>(classId & L::kMaxClassId) << L::kClassShift | (slotId & L::kMaxSlotId);
}
inline std::uint32_t allocationTagKind(std::uint64_t tag) {
  return static_cast<std::uint32_t>(tag >> AllocationTagLayout::kKindShift);
}
inline bool isAllocationTag(std::uint64_t tag) {
  std::uint32_t kind = allocationTagKind(tag);
  return kind >= KIND_OBJECT && kind <= KIND_TIMED_ARRAY;
}
inline std::uint32_t allocationTagClassId(std::uint64_t tag) {
  return static_cast<std::uint32_t>(tag >> AllocationTagLayout::kClassShift) & AllocationTagLayout::kMaxClassId;
}
inline std::uint32_t allocationTagSlotId(std::uint64_t tag) {
  return static_cast<std::uint32_t>(tag) & AllocationTagLayout::kMaxSlotId;
}
inline std::uint32_t allocationTagGenerationHigh(std::uint64_t tag) {
  return static_cast<std::uint32_t>(tag >> AllocationTagLayout::kGenerationShift) &
         AllocationTagLayout::kGenerationHighMask;
}
inline bool isArrayKind(std::uint32_t kind) { return kind == KIND_ARRAY || kind == KIND_TIMED_ARRAY; }

// Whether the 14-bit generation of a tag comes after a 32-bit reference.
inline bool isGenerationAfter(std::uint32_t generation, std::uint32_t reference) {
  std::uint32_t d = (generation - reference) & AllocationTagLayout::kGenerationMask;
  return d != 0 && d < AllocationTagLayout::kGenerationHalfWindow;
}

// One allocation as the recorders, the encoder and the decoder pass it.
struct AllocationInfo {
  std::uint32_t time = 0;  // milliseconds, 0 when untimed
  ClassData* classData = nullptr;
  CallStackTree* node = nullptr;
  std::uint32_t sizeUnits = 0;  // size in 4-byte units
};

// The four slot pools (records of 8, 12, 12 and 16 bytes), by kind; built
// when the library is loaded and never destroyed.
StandaloneTableInstancePool& slotPool(std::uint32_t kind);
// Whether any allocation tag was ever made (a hint read without a lock).
bool anyAllocationTagged();

// The generation state. Written under HEAP_LOCK; read without a lock by the
// free path (relaxed: a free that races with a reset is counted by the
// generation it saw).
extern std::atomic<std::uint32_t> gAllocationGeneration;  // 1 at start
extern std::atomic<std::uint32_t> gMarkedGeneration;
extern std::atomic<std::uint64_t> gMarkedTagCounter;
extern std::atomic<std::uint32_t> gMarkMode;  // 1 mark heap, 2 heap dump
extern std::atomic<std::uint32_t> gResetGeneration;

// Whether an allocation of that generation counts for allocation recording
// (it came after the last reset), or is new since the last mark.
inline bool countsForRecording(std::uint32_t generation) {
  return isGenerationAfter(generation, gResetGeneration.load(std::memory_order_relaxed));
}
inline bool isNewSinceMark(std::uint32_t generation) {
  return isGenerationAfter(generation, gMarkedGeneration.load(std::memory_order_relaxed));
}
// A sequential tag handed out after the last mark.
bool isSequentialTagNewSinceMark(std::uint64_t tag);

// Makes the tag of a new allocation (the caller holds HEAP_LOCK): type codes
// 3..11 are arrays (4..11 take the built-in record of their code), every
// other code a plain object, which needs a class record; the class id must
// lie in 1..0x1FFFFF and a slot must be free. Fills `info` only when a tag
// is made; 0 otherwise.
std::uint64_t encodeAllocationTagLocked(AllocationInfo* info, std::uint32_t sizeUnits, int typeCode,
                                        ClassData* classData, CallStackTree* node, bool timed, std::uint32_t time);
// The same, entering HEAP_LOCK of the session itself.
std::uint64_t encodeAllocationTag(ProfilingSession* session, JNIEnv* env, AllocationInfo* info,
                                  std::uint32_t sizeUnits, int typeCode, ClassData* classData, CallStackTree* node,
                                  bool timed, std::uint32_t time);

// Reads the slot of an allocation tag: the node always, the time (kinds 2
// and 4, else 0) and the size (kinds 3 and 4; kinds 1 and 2 leave it) into
// `info`, the class id and the 14-bit generation into the results. False for
// a tag that is no allocation tag or whose slot does not exist. Takes no
// lock; `release` gives the slot id back and needs HEAP_LOCK.
bool decodeAllocationTag(std::uint64_t tag, bool release, AllocationInfo* info, std::uint32_t* classId,
                         std::uint32_t* generation);

// Replaces the slot's node by its counterpart in the heap dump's allocation
// tree (the caller holds HEAP_LOCK; the generation bits stay).
void remapAllocationTagNode(std::uint64_t tag, Heapdump* heapdump);

// Starts a new generation for a mark (1) or a heap dump (2): the current one
// and the sequential tag counter become the mark. Answers the previous mode.
std::uint32_t startTagGeneration(ProfilingSession* session, JNIEnv* env, std::uint32_t mode);
// Starts a new generation for a reset of allocation recording: the current
// one becomes the reset reference. The caller holds HEAP_LOCK.
void startResetGenerationLocked();

// Visits every live tagged object once; the callback may replace the tag.
class TaggedObjectSweep {
 public:
  virtual ~TaggedObjectSweep() = default;
  virtual void forEachTag(void (*visit)(std::uint64_t* tag, void* context), void* context) = 0;
};
// Set by the live heap part: the sweep of the generation window runs over it.
void setTaggedObjectSweep(TaggedObjectSweep* sweep);

// The window of generations that live tags and references may span. When
// the generation is advanced to a multiple of kSweepInterval, generations
// older than current - kKeptAge are moved just below that bound, keeping
// their order relative to the reset and mark references, which move too.
struct GenerationWindow {
  static constexpr std::uint32_t kSweepInterval = 4096;
  static constexpr std::uint32_t kKeptAge = 2048;

  GenerationWindow(std::uint32_t current, std::uint32_t reset, std::uint32_t marked);
  // The moved value of a 32-bit generation (at most `current`).
  std::uint32_t map(std::uint32_t generation) const;
  // The 32-bit generation of a 14-bit tag generation, given that its age is
  // below 2^14.
  std::uint32_t expand(std::uint32_t generation14) const {
    return current - ((current - generation14) & AllocationTagLayout::kGenerationMask);
  }

  std::uint32_t current;
  std::uint32_t reset;
  std::uint32_t marked;
  std::uint32_t floor;  // current - kKeptAge
};
// Writes a new generation into an allocation tag and its slot record (the
// caller holds HEAP_LOCK); answers the new tag.
std::uint64_t restampAllocationTag(std::uint64_t tag, std::uint32_t generation);
// The sweep itself (the caller holds HEAP_LOCK): every allocation tag and
// the two references move by the window of the current generation.
void sweepGenerationWindow(TaggedObjectSweep* sweep);

} // namespace mervolant
