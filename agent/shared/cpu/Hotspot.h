#pragma once
#include <cstdint>
#include <vector>

#include "cpu/CSTBacktraceVisitor.h"
#include "runtime/LongHashtable.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class DataReader;
class DataWriter;
class MethodDesc;

// One method of a hot-spot list (CPU views and heap views alike): the value
// its nodes contributed to the source tree and, built on first use, its
// backtrace, an inverted tree of its callers.
class Hotspot {
 public:
  CallStackTree* backtraceRoot = nullptr;  // null until built; nodes from pool
  CallStackTree* sourceRoot = nullptr;     // the tree the hot spots were collected from
  MethodDesc* method = nullptr;
  std::int64_t time = 0;
  std::uint32_t count = 0;
  std::uint8_t inclusiveCounts = 0;  // counts of the source tree include the children's
  std::uint8_t skipFiltered = 0;     // filtered methods are looked through
  std::uint8_t totalTime = 0;        // the value is the inclusive time of outermost invocations
  Hotspot* nextFree = nullptr;
  CallStackTreePool* pool = nullptr;

  // Builds the backtrace tree (replacing none: the caller checks
  // backtraceRoot). With a sourceNodeMap, each backtrace node gets the list
  // of the source nodes that contributed to it.
  void buildBacktrace(BacktraceSourceMap* sourceNodeMap);
  // The backtrace as a view. With noCompare the whole backtrace is written
  // (built when missing) below threshold cuts; otherwise only when
  // compareNode has a child of this method with line 0, compared with that
  // child, else the empty form.
  void writeBacktrace(DataWriter& writer, const CallStackTree* compareNode, std::int64_t threshold, bool noCompare);
  // A view node of the method whose children were cut: byte 1, byte 2,
  // byte 0, raw method id, u16 0, long time, int count.
  void writeEmptyBacktrace(DataWriter& writer) const;
  // Returns the backtrace tree, if any, to the pool.
  void releaseBacktrace();
};

// Method (by address) to its hot spot.
using HotspotMap = LongHashtable<Hotspot*>;

// A cleared record from the free list, or a new one.
Hotspot* takeHotspot(Hotspot*& freeList);
// Every hot spot of the map: backtrace back to its pool, record onto the
// free list; the map is emptied.
void releaseHotspots(HotspotMap& map, Hotspot*& freeList);
// Frees the records of the free list.
void deleteHotspotFreeList(Hotspot*& freeList);

// A request for a hot spot's backtrace (int depth limit, int per-mille
// threshold, u16 n, n levels of raw method id and u16 line: the hot spot,
// then its callers): the view of the node the levels reach; byte 0 when the
// hot spot or a level is missing, nothing at all for n 0. Every level is
// read, also after a miss; a hot spot whose tree was rebuilt since the list
// has no backtrace.
void writeHotspotBacktraceView(HotspotMap& hotspots, DataReader& reader, DataWriter& writer);

// True when a's time is greater than b's (lists go by descending time).
bool compareHotspotsByTime(const Hotspot* a, const Hotspot* b);
// Descending time; equal times by ascending method id, so the order does not
// depend on the table's layout.
void sortHotspotsByTime(std::vector<Hotspot*>& hotspots);

} // namespace mervolant
