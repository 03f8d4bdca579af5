#pragma once
#include <cstdint>
#include <vector>

#include "cpu/CSTVisitor.h"
#include "cpu/Hotspot.h"
#include "runtime/OpenHashMap.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class MethodDesc;

// Collects the hot spots of a tree: per method, the self time of its nodes
// (time less the children's), or in total-time mode the inclusive time of
// its outermost invocations, and their counts. Run it with init.
class CSTHotspotVisitor : public CSTVisitor {
 public:
  CSTHotspotVisitor();
  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  // Sets the fields, empties the path set and the total, and visits
  // sourceRoot. New hot spots come from freeList (or are allocated) and
  // build their backtraces with nodePool.
  static void init(CSTHotspotVisitor& visitor, bool totalTime, HotspotMap* map, CallStackTreePool* nodePool,
                   Hotspot** freeList, CallStackTree* sourceRoot, bool inclusiveCounts, bool skipFiltered);

  CallStackTree* sourceRoot = nullptr;
  HotspotMap* hotspots = nullptr;
  CallStackTreePool* pool = nullptr;
  Hotspot** freeList = nullptr;
  std::uint8_t inclusiveCounts = 0;
  std::uint8_t skipFiltered = 0;
  std::uint8_t totalTime = 0;
  // The methods of the outermost invocations on the current path.
  ulib::open_hash_set<const MethodDesc*> pathMethods;
  // One entry per open node: 1 when it put its method into pathMethods.
  std::vector<std::uint8_t> addedToPath;
  std::int64_t totalSelfTime = 0;

 private:
  Hotspot* entryFor(MethodDesc* m);
};

} // namespace mervolant
