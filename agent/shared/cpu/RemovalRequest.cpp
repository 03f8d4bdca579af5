#include "cpu/RemovalRequest.h"

#include "core/Selections.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RawId.h"
#include "runtime/DataReader.h"

namespace mervolant {

namespace {

void addIds(IntHashSet& set, const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    set.add(static_cast<std::int64_t>(id));
  }
}

bool isRequested(const IntHashSet& set, const CallStackTree* node) {
  return set.contains(static_cast<std::int64_t>(rawId(node->method)));
}

// The node at the end of the path below root, or null when a level is missing.
CallStackTree* followPath(CallStackTree* root, const std::vector<ViewPathLevel>& path) {
  CallStackTree* n = root;
  for (const ViewPathLevel& level : path) {
    n = n->findChildByRawId(level.methodId, level.line);
    if (n == nullptr) {
      return nullptr;
    }
  }
  return n;
}

void unlinkFromParent(CallStackTree* node) {
  CallStackTree* p = node->parent;
  CallStackTree* previous = nullptr;
  for (CallStackTree* c = p->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    if (c == node) {
      CallStackTree* next = c->getNextSibling();
      if (previous != nullptr) {
        previous->nextSibling.store(next, std::memory_order_release);
      } else {
        p->firstChild.store(next, std::memory_order_release);
      }
      return;
    }
    previous = c;
  }
}

} // namespace

void readRemovalRequest(RemovalRequest& request, DataReader& reader) {
  request.methodIds.clear();
  request.paths.clear();
  std::int32_t pathCount = reader.readInt();
  if (!acceptSelectionCount(reader, pathCount)) {
    return;
  }
  for (std::int32_t i = 0; i < pathCount && !reader.isFailed(); ++i) {
    std::int32_t levels = reader.readInt();
    if (!acceptSelectionCount(reader, levels)) {
      break;
    }
    std::vector<ViewPathLevel> path;
    for (std::int32_t j = 0; j < levels && !reader.isFailed(); ++j) {
      auto id = static_cast<std::uint64_t>(reader.readRawLong());
      auto line = static_cast<std::uint16_t>(reader.readShort());
      path.push_back({id, line});
    }
    request.paths.push_back(std::move(path));
  }
  std::int32_t idCount = reader.readInt();
  if (acceptSelectionCount(reader, idCount)) {
    for (std::int32_t i = 0; i < idCount && !reader.isFailed(); ++i) {
      request.methodIds.push_back(static_cast<std::uint64_t>(reader.readRawLong()));
    }
  }
  if (reader.isFailed()) {
    // Half a request would remove the wrong nodes: nothing is removed.
    request.methodIds.clear();
    request.paths.clear();
  }
}

void subtractFromAncestors(const CallStackTree* node, bool subtractCounts) {
  std::int64_t t = node->time;
  std::uint32_t c = node->count;
  for (CallStackTree* a = node->parent; a != nullptr; a = a->parent) {
    a->time.add(-t);
    if (subtractCounts) {
      a->count.add(static_cast<std::uint32_t>(0u - c));
    }
  }
}

CallTreeRemovalVisitor::CallTreeRemovalVisitor(const std::vector<std::uint64_t>& ids, CallStackTreePool* nodePool,
                                               bool subtract)
    : pool(nodePool), subtractCounts(subtract) {
  addIds(methodIds, ids);
}

bool CallTreeRemovalVisitor::visit(CallStackTree* node) {
  if (root == nullptr) {
    root = node;
    return true;
  }
  return !isRequested(methodIds, node);
}

bool CallTreeRemovalVisitor::leave(CallStackTree* node) {
  if (node == root || !isRequested(methodIds, node)) {
    return false;
  }
  subtractFromAncestors(node, subtractCounts);
  // The traversal has read the next sibling already, so recycling (which
  // reuses that link for the pool) is safe here.
  node->recycle(pool);
  return true;
}

FindRemovalVisitor::FindRemovalVisitor(const std::vector<std::uint64_t>& ids, IntHashSet* out, RemovalIdMap* map)
    : idSet(out), idMap(map) {
  addIds(methodIds, ids);
}

bool FindRemovalVisitor::visit(CallStackTree* node) {
  if (root == nullptr) {
    root = node;
    return true;
  }
  if (isRequested(methodIds, node)) {
    addMappedIds(node, *idSet, idMap);
    return false;
  }
  return true;
}

void removeRequestedNodes(const RemovalRequest& request, CallStackTree* root, CallStackTreePool* pool,
                          bool subtractCounts) {
  if (!request.methodIds.empty()) {
    CallTreeRemovalVisitor visitor(request.methodIds, pool, subtractCounts);
    accept(root, visitor);
  }
  for (const std::vector<ViewPathLevel>& path : request.paths) {
    CallStackTree* n = followPath(root, path);
    if (n == nullptr || n == root) {
      continue;
    }
    subtractFromAncestors(n, subtractCounts);
    unlinkFromParent(n);
    n->recycle(pool);
  }
  if (root->time < 0) {
    root->time = 0;
  }
  if (static_cast<std::int32_t>(root->count.get()) < 0) {
    root->count = 0;
  }
}

CallStackTree* copyAndRemoveNodes(const RemovalRequest& request, CallStackTree* root, CallStackTreePool* pool) {
  if (request.empty()) {
    return nullptr;
  }
  CopyVisitor copier;
  copier.pool = pool;
  accept(root, copier);
  removeRequestedNodes(request, copier.rootCopy, pool, true);
  return copier.rootCopy;
}

void collectRequestedNodeIds(const RemovalRequest& request, CallStackTree* root, IntHashSet& idSet,
                             RemovalIdMap* idMap) {
  if (!request.methodIds.empty()) {
    FindRemovalVisitor visitor(request.methodIds, &idSet, idMap);
    accept(root, visitor);
  }
  for (const std::vector<ViewPathLevel>& path : request.paths) {
    CallStackTree* n = followPath(root, path);
    if (n != nullptr && n != root) {
      addMappedIds(n, idSet, idMap);
    }
  }
}

void addMappedIds(const CallStackTree* node, IntHashSet& idSet, const RemovalIdMap* idMap) {
  if (idMap == nullptr) {
    idSet.add(static_cast<std::int64_t>(rawId(node)));
    return;
  }
  const std::vector<std::int64_t>* ids = idMap->get(RemovalIdMap::keyOf(node));
  if (ids != nullptr) {
    for (std::int64_t id : *ids) {
      idSet.add(id);
    }
  }
}

} // namespace mervolant
