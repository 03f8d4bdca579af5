#include "cpu/Hotspot.h"

#include <algorithm>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RawId.h"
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
  freeList = h->nextFree;
  *h = Hotspot();
  return h;
}

void releaseHotspots(HotspotMap& map, Hotspot*& freeList) {
  for (HotspotMap::Enumerator e = map.enumerator(); e.hasMoreElements();) {
    Hotspot* h = e.nextElement()->value;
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
    if (a->time != b->time) {
      return compareHotspotsByTime(a, b);
    }
    return rawId(a->method) < rawId(b->method);
  });
}

} // namespace mervolant
