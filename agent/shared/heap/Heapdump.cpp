#include "heap/Heapdump.h"

#include "core/ClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "heap/AllocationTag.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace {

// Old snapshots mark the "unrecorded" node by the method value 1.
constexpr std::uintptr_t kLegacyUnrecordedMarker = 1;

class CSTLegacyUnrecordedVisitor : public CSTVisitor {
 public:
  explicit CSTLegacyUnrecordedVisitor(MethodDesc* unrecorded) : _unrecorded(unrecorded) {}
  bool visit(CallStackTree* node) override {
    if (reinterpret_cast<std::uintptr_t>(node->method) == kLegacyUnrecordedMarker) node->method = _unrecorded;
    return true;
  }

 private:
  MethodDesc* _unrecorded;
};

MethodDesc* unrecordedMethodOf(ProfilingSession* session) {
  if (session == nullptr || session->_classSession == nullptr) return nullptr;
  return session->_classSession->mergedNodeMethod(kUnrecordedSlot);
}

} // namespace

Heapdump::Heapdump(ProfilingSession* owner) : ProfilingSessionPart(owner), _allocationRoot(_pool.newNode()) {}

Heapdump::~Heapdump() {
  if (_allocationRoot != nullptr) _allocationRoot->deleteTree();
}

CallStackTree* Heapdump::childOfRoot(MethodDesc* method) {
  return _allocationRoot->findOrAddChild(method, 0, &_pool);
}

CallStackTree* Heapdump::getAllocationNode(JNIEnv* env, const CallStackTree* node, bool lock) {
  SessionLock hold(lock ? _session : nullptr, HEAP_LOCK, env);
  if (node == unrecordedNode()) return childOfRoot(unrecordedMethodOf(_session));
  if (node == nullptr || node->method == nullptr) return childOfRoot(nullptr);
  _path.clear();
  const CallStackTree* top = node;
  for (; top != nullptr && top->method != nullptr; top = top->parent) _path.push_back(top);
  // A node of this tree is its own counterpart.
  if (top == _allocationRoot) return const_cast<CallStackTree*>(node);
  CallStackTree* target = _allocationRoot;
  for (auto it = _path.rbegin(); it != _path.rend(); ++it) {
    target = target->findOrAddChild((*it)->method, (*it)->line, &_pool);
  }
  return target;
}

void Heapdump::writeSnapshotSection(DataWriter* writer) {
  writer->writeByte(1);
  _allocationRoot->write(*writer, kMaskAllocationTreeSection, false);
}

void Heapdump::readSnapshotSection(DataReader* reader, std::int32_t version) {
  if (reader->readByte() == 0 || reader->isFailed()) return;
  if (version >= 24 && version <= 52) {
    // Nodes of that method are given the unrecorded method below.
    reader->mapId(reader->readId(), reinterpret_cast<void*>(kLegacyUnrecordedMarker), ID_METHOD);
  }
  if (reader->readByte() == 1 && !reader->isFailed()) {
    _allocationRoot->read(*reader, kMaskAllocationTreeRead, &_pool, version);
  }
  if (version < 53) {
    CSTLegacyUnrecordedVisitor legacy(unrecordedMethodOf(_session));
    accept(_allocationRoot, legacy);
  }
}

} // namespace mervolant
