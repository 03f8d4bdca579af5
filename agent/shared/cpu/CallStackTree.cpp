/*
 * Builds, searches, resets, frees and streams call trees whose nodes hang on linked child lists.
 * Recording descends with findOrAddChild, which takes new nodes from a pool; recycle gives a
 * subtree back to a pool, while deleteTree returns it to the heap. Waiting, blocked and net-I/O
 * values, flags, marks and call-site ids live in an optional record that timingRecord creates at
 * the first need. write and read go through a tree without recursion and need writeFields and
 * readFields to handle the same fields in the same order.
 */
#include "cpu/CallStackTree.h"

#include <cstdint>

#include "core/LockMask.h"
#include "core/ProfilingSession.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RawId.h"
#include "cpu/TreeWalk.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace {


// The process-wide counter of call-site marks; changed under THREAD_LOCK.
std::uint32_t gLastCallSiteMark = 0;

} // namespace

// The load and the store are separate steps, so only one thread at a time may create a node's
// record; otherwise the later store would lose the earlier record. The release store lets a reader
// that gets the pointer through getTiming see the finished contents.
TimingStatistics* CallStackTree::timingRecord() {
  TimingStatistics* t = timing.load(std::memory_order_relaxed);
  if (t == nullptr) {
    t = new TimingStatistics();
    timing.store(t, std::memory_order_release);
  }
  return t;
}

// The timing pointer is dropped without a delete, so the record must have been freed before. The
// pool's newNode uses this to wipe the stale fields of a reused node.
void CallStackTree::clearFields() {
  method = nullptr;
  parent = nullptr;
  firstChild.store(nullptr, std::memory_order_relaxed);
  nextSibling.store(nullptr, std::memory_order_relaxed);
  timing.store(nullptr, std::memory_order_relaxed);
  time = 0;
  count = 0;
  line = 0;
}

CallStackTree* CallStackTree::addChild(MethodDesc* childMethod, std::uint16_t childLine, CallStackTreePool* pool) {
  // A null pool means the heap; either way the node starts with zero values and no timing record.
  CallStackTree* child = pool != nullptr ? pool->newNode() : new CallStackTree();
  child->parent = this;
  child->method = childMethod;
  child->line = childLine;
  // The old head is linked behind the child before the child is published; in the other order a
  // reader could enter the child and miss its older siblings.
  child->nextSibling.store(firstChild.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Publication: the child is complete before it becomes reachable.
  firstChild.store(child, std::memory_order_release);
  return child;
}

// addChild pushes at the front and does not look for duplicates, so of several equal children the
// newest is found. A null childMethod matches placeholders.
CallStackTree* CallStackTree::findChild(const MethodDesc* childMethod, std::uint16_t childLine) const {
  for (CallStackTree* c = getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    if (c->method == childMethod && c->line == childLine) {
      return c;
    }
  }
  return nullptr;
}

// The id is compared as a number and never turned into a pointer, so an unknown id simply ends in
// null.
CallStackTree* CallStackTree::findChildByRawId(std::uint64_t methodId, std::uint16_t childLine) const {
  for (CallStackTree* c = getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    if (rawId(c->method) == methodId && c->line == childLine) {
      return c;
    }
  }
  return nullptr;
}

CallStackTree* CallStackTree::findOrAddChild(MethodDesc* childMethod, std::uint16_t childLine,
                                             CallStackTreePool* pool) {
  CallStackTree* c = findChild(childMethod, childLine);
  return c != nullptr ? c : addChild(childMethod, childLine, pool);
}

void CallStackTree::recycle(CallStackTreePool* pool) {
  destroySubtree(this, [pool](CallStackTree* n) {
    delete n->timing.load(std::memory_order_relaxed);
    // The pointer must be null before the push: the pool's clear deletes the record a pooled node
    // still names and would free this one twice.
    n->timing.store(nullptr, std::memory_order_relaxed);
    pool->push(n);
  });
}

// A parent's child list still names this node afterwards, so the caller must unlink it or free the
// parent too.
void CallStackTree::deleteTree() {
  destroySubtree(this, [](CallStackTree* n) {
    delete n->timing.load(std::memory_order_relaxed);
    delete n;
  });
}

void CallStackTree::deleteSiblings() {
  CallStackTree* n = this;
  while (n != nullptr) {
    // The link is read first because deleteTree frees the node that holds it.
    CallStackTree* next = n->getNextSibling();
    n->deleteTree();
    n = next;
  }
}

// When src has no timing record, a record of this node keeps its old values.
void CallStackTree::copyValues(const CallStackTree* src) {
  time = src->time;
  count = src->count;
  const TimingStatistics* t = src->getTiming();
  if (t != nullptr) {
    // An existing record of this node is reused, never dropped.
    timingRecord()->copyFrom(*t);
  }
}

void CallStackTree::resetValues(bool clearCallSiteIds) {
  // Frees timing records: on a live tree the caller holds the owner's lock.
  forEachPreOrder(this, [clearCallSiteIds](CallStackTree* n) {
    n->time = 0;
    n->count = 0;
    TimingStatistics* t = n->timing.load(std::memory_order_relaxed);
    if (t == nullptr) {
      return;
    }
    // A mark or call-site id identifies the node beyond its values, so only a record with neither
    // is freed.
    if (t->mark == 0 && t->callSiteId == 0) {
      n->timing.store(nullptr, std::memory_order_relaxed);
      delete t;
      return;
    }
    t->clearValues();
    // Id 7 becomes -7 and stays -7 at the next reset. With clearCallSiteIds, a record with mark 0
    // and id 7 survives this pass with both at 0 and is freed by the next one.
    if (clearCallSiteIds) {
      t->callSiteId = 0;
    } else if (t->callSiteId > 0) {
      t->callSiteId = -t->callSiteId;
    }
  });
}

void CallStackTree::addWaitingTime(std::int64_t t, std::uint32_t n) {
  TimingStatistics* s = timingRecord();
  s->waitingTime.add(t);
  s->waitingCount.add(n);
}

void CallStackTree::addBlockedTime(std::int64_t t, std::uint32_t n) {
  TimingStatistics* s = timingRecord();
  s->blockedTime.add(t);
  s->blockedCount.add(n);
}

void CallStackTree::addNetIoTime(std::int64_t t, std::uint32_t n) {
  TimingStatistics* s = timingRecord();
  s->netIoTime.add(t);
  s->netIoCount.add(n);
}

void CallStackTree::addFlags(std::uint32_t bits) { timingRecord()->flags.orBits(bits); }

void CallStackTree::setMark(std::uint32_t value) { timingRecord()->mark = value; }

void CallStackTree::setCallSiteId(std::int32_t id) { timingRecord()->callSiteId = id; }

// The order id, method, line, time, count, timing is what readFields expects. CST_LEGACY_MARK
// writes nothing here, though kMaskThreadCpuTree contains it.
void CallStackTree::writeFields(DataWriter& writer, std::int32_t mask) const {
  if ((mask & (CST_ID | CST_SOURCE_ID)) != 0) {
    // With SourceId the time field carries the id of the node it was copied from.
    writeRawId(writer, (mask & CST_SOURCE_ID) != 0 ? static_cast<std::uint64_t>(time.get()) : rawId(this));
  }
  if ((mask & CST_METHOD) != 0) {
    writeRawId(writer, rawId(method));
  }
  if ((mask & CST_LINE) != 0) {
    writer.writeShort(line);
  }
  if ((mask & CST_TIME) != 0) {
    writer.writeLong(time);
  }
  if ((mask & CST_COUNT) != 0) {
    writer.writeInt(static_cast<std::int32_t>(count.get()));
  }
  if ((mask & CST_TIMING) != 0) {
    const TimingStatistics* t = getTiming();
    writer.writeByte(t != nullptr ? 1 : 0);
    if (t != nullptr) {
      t->write(writer);
    }
  }
}

// A root with one child and the fields last gives 1, 1, 0, child fields, 0, root fields.
void CallStackTree::write(DataWriter& writer, std::int32_t mask, bool fieldsFirst) const {
  // Iterative (trees are thousands of levels deep): enter writes the opening
  // byte, leave the closing byte; the parent links lead back up.
  walkEnterLeave(
      this,
      [&](const CallStackTree* n) {
        writer.writeByte(1);
        if (fieldsFirst) {
          n->writeFields(writer, mask);
        }
      },
      [&](const CallStackTree* n) {
        writer.writeByte(0);
        if (!fieldsFirst) {
          n->writeFields(writer, mask);
        }
      });
}

void CallStackTree::readFields(DataReader& reader, std::int32_t mask, int version) {
  if ((mask & CST_ID) != 0) {
    std::uint64_t id = reader.readId();
    reader.mapId(id, this, ID_NODE);
  }
  if ((mask & CST_METHOD) != 0) {
    if ((mask & CST_MAPPED_METHOD) != 0) {
      method = static_cast<MethodDesc*>(reader.readMappedId(ID_METHOD));
    } else {
      reader.readIdRef(&method, ID_METHOD);
    }
  }
  // Older streams have no line, so the node keeps the 0 it was created with.
  if ((mask & CST_LINE) != 0 && version >= 8) {
    line = static_cast<std::uint16_t>(reader.readShort());
  }
  if ((mask & CST_TIME) != 0) {
    time = reader.readLong();
  }
  if ((mask & CST_COUNT) != 0) {
    count = static_cast<std::uint32_t>(reader.readInt());
  }
  // The mark precedes the timing part in the stream but is stored after it, because reading that
  // part replaces the record.
  bool legacyMark = false;
  std::uint64_t legacyMarkId = 0;
  if ((mask & CST_LEGACY_MARK) != 0 && version >= 9 && version <= 18) {
    if (reader.readByte() != 0) {
      legacyMark = true;
      legacyMarkId = reader.readId();
    }
  }
  if ((mask & CST_TIMING) != 0) {
    // A record the node already had (a root read into) is freed, not lost.
    delete timing.load(std::memory_order_relaxed);
    timing.store(nullptr, std::memory_order_relaxed);
    if (reader.readByte() == 1) {
      auto* t = new TimingStatistics();
      t->read(reader, version);
      timing.store(t, std::memory_order_release);
    }
  }
  if (legacyMark) {
    timingRecord()->mark = static_cast<std::uint32_t>(legacyMarkId);
  }
}

// The caller has already consumed this node's own opening byte. For a root with one child the rest
// is 1, 0, child fields, 0, root fields: the 1 adds the child, the first 0 fills it and climbs,
// the second fills this node and returns.
void CallStackTree::read(DataReader& reader, std::int32_t mask, CallStackTreePool* pool, int version) {
  // Iterative: the node being read is `n`; a byte 1 opens a child, anything
  // else (or a failed read) closes n, whose fields follow.
  CallStackTree* n = this;
  for (;;) {
    int b = reader.readByte();
    if (!reader.isFailed() && b == 1) {
      // Method and line are filled in only when the child closes, so the tree must not be searched
      // by others during the read.
      n = n->addChild(nullptr, 0, pool);
      continue;
    }
    n->readFields(reader, mask, version);
    if (n == this) {
      return;
    }
    n = n->parent;
  }
}

CallStackTree* CallStackTree::findByPath(DataReader& reader) {
  // The mask keeps depths above 32767 positive. Depth 0 yields this node itself.
  int depth = reader.readShort() & 0xFFFF;
  CallStackTree* n = this;
  for (int i = 0; i < depth; ++i) {
    auto id = static_cast<std::uint64_t>(reader.readRawLong());
    auto l = static_cast<std::uint16_t>(reader.readShort());
    // The level has been read already, so the reader stands at the next request field even after a
    // miss.
    if (n == nullptr) {
      continue;
    }
    n = n->findChildByRawId(id, l);
  }
  return reader.isFailed() ? nullptr : n;
}

std::uint32_t assignCallSiteMark(JNIEnv* env, CallStackTree* node, ProfilingSession* session) {
  if (node == nullptr) {
    return 0;
  }
  // Mark 0 means none; a node that has a mark is answered without taking the lock.
  const TimingStatistics* t = node->getTiming();
  if (t != nullptr && t->mark != 0) {
    return t->mark;
  }
  session->lock(THREAD_LOCK, env);
  std::uint32_t mark = ++gLastCallSiteMark;
  node->setMark(mark);
  session->unlock(THREAD_LOCK, env);
  return mark;
}

} // namespace mervolant
