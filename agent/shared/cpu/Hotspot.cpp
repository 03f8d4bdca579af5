/*
 * Builds, writes and recycles the backtraces of hot spots and manages the Hotspot records
 * themselves. A backtrace is derived from sourceRoot on first use and stays in backtraceRoot for
 * later requests until releaseBacktrace gives its nodes to the pool. Records cycle between a map
 * and a free list: releaseHotspots puts them on the list, takeHotspot reuses them, and
 * deleteHotspotFreeList ends their life.
 */
#include "cpu/Hotspot.h"

#include <algorithm>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RawId.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

void Hotspot::buildBacktrace(BacktraceSourceMap* sourceNodeMap) {
  CallStackTree* root = pool->newNode();
  root->method = method;
  root->time = time;
  root->count = count;
  backtraceRoot = root;
  CSTBacktraceVisitor visitor;
  computeRecursiveChildren(visitor, totalTime != 0, root, sourceRoot, pool, method, inclusiveCounts != 0,
                           skipFiltered != 0);
  visitor.sourceNodeMap = sourceNodeMap;
  accept(sourceRoot, visitor);
}

void Hotspot::writeBacktrace(DataWriter& writer, const CallStackTree* compareNode, std::int64_t threshold,
                             bool noCompare) {
  if (noCompare) {
    if (backtraceRoot == nullptr) {
      buildBacktrace(nullptr);
    }
    backtraceRoot->writeView(writer, threshold, nullptr, 0, 0, -1, nullptr, false, false, false);
    return;
  }
  const CallStackTree* compare = compareNode != nullptr ? compareNode->findChild(method, 0) : nullptr;
  // Tested before the backtrace is built, so a method missing from the comparison costs no tree
  // walk.
  if (compare == nullptr) {
    writeEmptyBacktrace(writer);
    return;
  }
  if (backtraceRoot == nullptr) {
    buildBacktrace(nullptr);
  }
  backtraceRoot->writeView(writer, threshold, compare, 0, 0, 0, nullptr, false, false, false);
}

void Hotspot::writeEmptyBacktrace(DataWriter& writer) const {
  writer.writeByte(1);
  writer.writeByte(2);
  writer.writeByte(0);
  writeRawId(writer, rawId(method));
  writer.writeShort(0);
  writer.writeLong(time);
  writer.writeInt(static_cast<std::int32_t>(count));
}

void writeHotspotBacktraceView(HotspotMap& hotspots, DataReader& reader, DataWriter& writer) {
  const std::int32_t maxDepth = reader.readInt();
  const std::int32_t perMille = reader.readInt();
  const int levels = reader.readShort() & 0xFFFF;
  if (levels == 0) return;
  const auto methodId = static_cast<std::uint64_t>(reader.readRawLong());
  // The line of the first level is read only to keep the stream aligned; the hot spot is found by
  // its method alone.
  reader.readShort();
  Hotspot* hotspot = hotspots.get(static_cast<std::int64_t>(methodId));
  CallStackTree* node = nullptr;
  if (hotspot != nullptr) {
    if (hotspot->backtraceRoot == nullptr && hotspot->sourceRoot != nullptr) hotspot->buildBacktrace(nullptr);
    node = hotspot->backtraceRoot;
  }
  // Level 0 was the hot spot itself, so with 3 levels two callers are followed. After a miss node
  // stays null while the remaining levels are still consumed.
  for (int i = 1; i < levels; ++i) {
    const auto id = static_cast<std::uint64_t>(reader.readRawLong());
    const auto line = static_cast<std::uint16_t>(reader.readShort());
    if (node != nullptr) node = node->findChildByRawId(id, line);
  }
  if (node == nullptr || reader.isFailed()) {
    writer.writeByte(0);
    return;
  }
  node->writeView(writer, 0, nullptr, 0, perMille, maxDepth, nullptr, false, false, false);
}

void Hotspot::releaseBacktrace() {
  if (backtraceRoot != nullptr) {
    backtraceRoot->recycle(pool);
    backtraceRoot = nullptr;
  }
}

Hotspot* takeHotspot(Hotspot*& freeList) {
  Hotspot* h = freeList;
  if (h == nullptr) {
    return new Hotspot();
  }
  // The list head must move on first, because clearing the record wipes its nextFree.
  freeList = h->nextFree;
  *h = Hotspot();
  return h;
}

void releaseHotspots(HotspotMap& map, Hotspot*& freeList) {
  for (HotspotMap::Enumerator e = map.enumerator(); e.hasMoreElements();) {
    Hotspot* h = e.nextElement()->value;
    // Must happen before the record is reused: takeHotspot resets backtraceRoot and pool, and the
    // nodes could then no longer be returned.
    h->releaseBacktrace();
    h->nextFree = freeList;
    freeList = h;
  }
  map.clear();
}

void deleteHotspotFreeList(Hotspot*& freeList) {
  while (freeList != nullptr) {
    Hotspot* next = freeList->nextFree;
    delete freeList;
    freeList = next;
  }
}

bool compareHotspotsByTime(const Hotspot* a, const Hotspot* b) { return a->time > b->time; }

void sortHotspotsByTime(std::vector<Hotspot*>& hotspots) {
  std::stable_sort(hotspots.begin(), hotspots.end(), [](const Hotspot* a, const Hotspot* b) {
    // The tie-break applies only to equal times: two entries of time 900 with ids 7 and 3 come out
    // as 3, 7, and an entry of time 1000 precedes both.
    if (a->time != b->time) {
      return compareHotspotsByTime(a, b);
    }
    return rawId(a->method) < rawId(b->method);
  });
}

} // namespace mervolant
