#pragma once
// A session read from nowhere for the heap part's tests: no locks, a class
// part with classes and methods, a heap part and a heap-dump part whose
// protected members the tests reach.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "heap/AllocationRecord.h"
#include "heap/HeapProfilingSession.h"
#include "heap/Heapdump.h"
#include "runtime/DataReader.h"
#include "core/RegistryTestSupport.h"

namespace mervolant {
namespace test {

class HeapPart : public HeapProfilingSession {
 public:
  using HeapProfilingSession::HeapProfilingSession;
  using HeapProfilingSession::_allocationSets;
  using HeapProfilingSession::_garbageCollectedTree;
  using HeapProfilingSession::_liveTree;
  using HeapProfilingSession::_pool;
  using HeapProfilingSession::_recordFile;
  using HeapProfilingSession::_transmittedTree;
};

class HeapSession : public ProfilingSession {
 public:
  explicit HeapSession(int treeMode = 1) {
    _allocTreeRecordingType = treeMode;
    _classSession = new ClassProfilingSession(this);
    unrecordedClass = new ClassData("_mervolant_unrecorded_class", CLASS_KIND_UNRECORDED);
    _classSession->addClass(unrecordedClass);
    _classSession->createMergedNodeMethods(nullptr, nullptr, nullptr, nullptr, unrecordedClass, nullptr);
    _heapdump = new Heapdump(this);
    heap = new HeapPart(this);
    _heapSession = heap;
  }
  ~HeapSession() override {
    delete heap;
    delete _heapdump;
    delete _classSession;
  }

  ClassData* klass(const char* name) {
    auto* c = new ClassData(name, 0);
    _classSession->addClass(c);
    return c;
  }
  MethodDesc* method(ClassData* owner, const char* name) {
    auto* m = new MethodDesc();
    m->init(owner, name, static_cast<int>(std::strlen(name)), "()V", 3, nullptr, nullptr);
    _classSession->addMethod(m);
    return m;
  }
  MethodDesc* unrecordedMethod() const { return _classSession->mergedNodeMethod(kUnrecordedSlot); }

  HeapPart* heap;
  ClassData* unrecordedClass;
};


// Adds `count` objects of `bytes` each along a path of (method, line) below
// root, inclusively (every node on the way carries them).
inline CallStackTree* addAllocations(CallStackTree* root, CallStackTreePool* pool,
                                     std::initializer_list<std::pair<MethodDesc*, int>> path, std::uint32_t count,
                                     std::int64_t bytes) {
  CallStackTree* n = root;
  for (const auto& level : path) {
    n = n->findOrAddChild(level.first, static_cast<std::uint16_t>(level.second), pool);
    n->time.add(bytes * count);
    n->count.add(count);
  }
  return n;
}

// A view node as writeView sends it (fields after the children, no payloads).
struct ViewNode {
  std::uint64_t method = 0;
  int line = 0;
  std::int64_t time = 0;
  std::int32_t count = 0;
  bool cut = false;
  std::vector<ViewNode> children;
};

inline ViewNode readViewAfterOpening(DataReader& r) {
  ViewNode n;
  for (;;) {
    const int b = r.readByte();
    if (b == 1) {
      n.children.push_back(readViewAfterOpening(r));
    } else if (b == 2) {
      n.cut = true;
    } else {
      break;
    }
  }
  n.method = static_cast<std::uint64_t>(r.readRawLong());
  n.line = r.readShort() & 0xFFFF;
  n.time = r.readLong();
  n.count = r.readInt();
  return n;
}

inline ViewNode readView(DataReader& r) {
  EXPECT_EQ(r.readByte(), 1);
  return readViewAfterOpening(r);
}

inline void skipDescriptors(DataReader& r) {
  while (r.readByte() == 1) {
    r.readRawLong();
    r.readRawLong();
    std::free(r.readString());
    std::free(r.readString());
    r.readByte();
  }
  while (r.readByte() == 1) {
    ClassData c;
    c.read(r, 57);
  }
}

} // namespace test
} // namespace mervolant
