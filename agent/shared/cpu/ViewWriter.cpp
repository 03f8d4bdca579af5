// The display form of call trees (CallStackTree::writeView).
#include <vector>

#include "cpu/Annotations.h"
#include "cpu/CallStackTree.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace {

// One of these two sets is written per node: the first before its children, the second after them.
// Time and count are only in the second.
constexpr int kViewFieldsFirst = CST_METHOD | CST_LINE;                          // 34
constexpr int kViewFieldsAfter = CST_METHOD | CST_TIME | CST_COUNT | CST_LINE;  // 46

struct ViewOptions {
  std::int64_t threshold;
  // Smallest share of the parent's time, in thousandths, at which a node's children are still
  // written.
  int perMille;
  // When set, it decides the form of the payload part and probeTrees is not looked at.
  AnnotationMap* payloadMap;
  bool fieldsFirst;
  bool includeCallSites;
  bool probeTrees;
  ViewPayloadSource* payloads;
};

// One node whose children are being written.
struct ViewFrame {
  const CallStackTree* node;
  // Null once a node has no counterpart, and then null for its whole subtree.
  const CallStackTree* compare;
  int depth;     // for its children
  int maxDepth;  // for its children
  const CallStackTree* next;  // next child to consider
};

// Either value skips both the depth test and the share-of-parent test in openNode.
bool noDepthLimit(int maxDepth) { return maxDepth == 12345 || maxDepth == -1; }

// time * 1000 / parentTime >= perMille (parentTime not 0), in integers while
// the product fits, else in floating point.
bool perMilleAtLeast(std::int64_t time, std::int64_t parentTime, std::int32_t perMille) {
  // The division truncates: 50 of 2000 gives 50000 / 2000 = 25, and 51 gives 25 too, so both pass
  // a limit of 25 and fail 26.
  std::int64_t scaled = 0;
  if (!__builtin_mul_overflow(time, std::int64_t{1000}, &scaled)) return scaled / parentTime >= perMille;
  return static_cast<double>(time) * 1000.0 / static_cast<double>(parentTime) >= perMille;
}

// A negative threshold other than -10 still drops nodes without count and time: with -1, a node of
// time 0 passes only if its count is not 0. With threshold 0 the time must be above 0.
bool isChosen(const CallStackTree* c, const ViewOptions& o) {
  std::int64_t t = c->time;
  if (t > o.threshold && (o.threshold >= 0 || o.threshold == -10 || c->count != 0 || t > 0)) {
    return true;
  }
  // A counted node with a call site id is kept even when its time is not above the threshold.
  const TimingStatistics* ts = c->getTiming();
  return o.includeCallSites && c->count != 0 && ts != nullptr && ts->callSiteId > 0;
}

const CallStackTree* compareChild(const CallStackTree* compare, const CallStackTree* c) {
  return compare != nullptr ? compare->findChild(c->method, c->line) : nullptr;
}

const CallStackTree* nextChosen(const CallStackTree* c, const ViewOptions& o) {
  while (c != nullptr && !isChosen(c, o)) {
    c = c->getNextSibling();
  }
  return c;
}

// Writes nothing at all when there is neither a payload map nor probeTrees, so a reader must know
// the options to parse the stream.
void writePayloadPart(DataWriter& w, const CallStackTree* n, const ViewOptions& o) {
  if (o.payloadMap != nullptr) {
    // A node without parent is not looked up and is written as having no annotations.
    AnnotationList* list = n->parent != nullptr ? o.payloadMap->get(AnnotationMap::keyOf(n)) : nullptr;
    if (o.fieldsFirst) {
      if (list == nullptr) {
        w.writeInt(0);
        return;
      }
      // The count precedes the ids in the stream, so the list is walked twice with the same test
      // on flag.
      std::int32_t marks = 0;
      for (const Annotation& a : *list) marks += a.flag == 0 ? 1 : 0;
      w.writeInt(marks);
      for (const Annotation& a : *list) {
        if (a.flag == 0) w.writeInt(a.id);
      }
      return;
    }
    if (list == nullptr) {
      w.writeInt(0);
      w.writeByte(0);
      w.writeByte(0);
      w.writeByte(0);
      return;
    }
    const TimingStatistics* t = n->getTiming();
    w.writeInt(t != nullptr ? static_cast<std::int32_t>(t->flags.get()) : 0);
    if (o.payloads == nullptr || !o.payloads->writeNodePayloads(w, n, *list)) {
      w.writeByte(0);
      w.writeByte(0);
    }
    return;
  }
  if (o.probeTrees) {
    w.writeInt(0);
    const TimingStatistics* t = n->getTiming();
    if (t != nullptr && t->mark != 0) {
      if (o.payloads == nullptr || !o.payloads->writeProbeTreeBytes(w, n)) {
        w.writeByte(0);
        w.writeByte(0);
      }
    } else {
      w.writeByte(0);
      w.writeByte(0);
      w.writeByte(0);
    }
  }
}

// Steps up to the decision on the children. Returns whether they are written
// and, for a written list, the depth and limit they get.
bool openNode(DataWriter& w, const CallStackTree* n, const CallStackTree* compare, int& depth, int& maxDepth,
              const ViewOptions& o) {
  // Byte 1 opens a node, byte 0 ends its child list, and byte 2 before that 0 says that children
  // were left out.
  w.writeByte(1);
  if (o.fieldsFirst) {
    n->writeFields(w, kViewFieldsFirst);
  }
  bool writeChildren = true;
  if (!noDepthLimit(maxDepth)) {
    // The limit and the share come from the request and the times from a
    // snapshot file: compared in a width that cannot overflow.
    if (static_cast<std::int64_t>(depth) >= static_cast<std::int64_t>(maxDepth) + 3) {
      writeChildren = false;
    } else {
      const CallStackTree* p = n->parent;
      // The share cannot be computed without a parent or with a parent time of 0; the children are
      // then written.
      writeChildren = p == nullptr || p->time == 0 || perMilleAtLeast(n->time, p->time, o.perMille);
    }
  }
  if (!writeChildren) {
    bool cut = false;
    for (const CallStackTree* c = n->getFirstChild(); c != nullptr && !cut; c = c->getNextSibling()) {
      // With threshold 0 any child counts as cut, even one of time 0.
      cut = o.threshold == 0 || c->time > o.threshold;
    }
    if (cut) {
      w.writeByte(2);
    }
    return false;
  }
  if (compare == nullptr) {
    // A node with exactly one child above the threshold does not use up a level: depth stays and
    // the limit shrinks by one instead. With depth 2 and limit 5, such a node passes on 2 and 4,
    // any other node 3 and 5. Nodes with a counterpart in the compare tree pass both on unchanged.
    int above = 0;
    for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
      above += c->time > o.threshold ? 1 : 0;
    }
    if (above == 1) {
      // Stopping at 0 keeps the limit from reaching -1, which would mean no limit.
      if (maxDepth > 0) --maxDepth;
    } else {
      ++depth;
    }
  }
  return true;
}

void closeNode(DataWriter& w, const CallStackTree* n, const ViewOptions& o) {
  // Runs after the last child, or straight after openNode when the children were refused, so each
  // opened node gets its end byte.
  w.writeByte(0);
  if (!o.fieldsFirst) {
    n->writeFields(w, kViewFieldsAfter);
  }
  writePayloadPart(w, n, o);
}

// Writes the chosen children of the frames on `open` (and their subtrees)
// until the stack is empty. Iterative, whatever the depth.
void writeOpenFrames(DataWriter& w, std::vector<ViewFrame>& open, const ViewOptions& o) {
  while (!open.empty()) {
    // This reference dies when push_back grows the vector, so f.next is advanced and depth and
    // maxDepth are copied before the push.
    ViewFrame& f = open.back();
    const CallStackTree* c = nextChosen(f.next, o);
    if (c == nullptr) {
      const CallStackTree* done = f.node;
      open.pop_back();
      // An empty stack means the bottom frame was just popped; its node is left to the caller to
      // close.
      if (!open.empty()) {
        closeNode(w, done, o);
      }
      continue;
    }
    f.next = c->getNextSibling();
    const CallStackTree* compare = compareChild(f.compare, c);
    int depth = f.depth;
    int maxDepth = f.maxDepth;
    // openNode changes the two local copies, so the new values reach this child's children but not
    // its siblings.
    if (openNode(w, c, compare, depth, maxDepth, o)) {
      open.push_back({c, compare, depth, maxDepth, c->getFirstChild()});
    } else {
      closeNode(w, c, o);
    }
  }
}

} // namespace

// Writes no end byte for the list; a caller that uses this directly has to write it, as writeView
// does through closeNode.
void CallStackTree::writeViewChildren(DataWriter& writer, std::int64_t threshold, const CallStackTree* compareNode,
                                      int depth, int perMille, int maxDepth, AnnotationMap* payloadMap,
                                      bool fieldsFirst, bool includeCallSites, bool probeTrees,
                                      ViewPayloadSource* payloads) const {
  ViewOptions o{threshold, perMille, payloadMap, fieldsFirst, includeCallSites, probeTrees, payloads};
  std::vector<ViewFrame> open;
  // The bottom frame stands for this node, which is neither opened nor closed here.
  open.push_back({this, compareNode, depth, maxDepth, getFirstChild()});
  writeOpenFrames(writer, open, o);
}

void CallStackTree::writeView(DataWriter& writer, std::int64_t threshold, const CallStackTree* compareNode, int depth,
                              int perMille, int maxDepth, AnnotationMap* payloadMap, bool fieldsFirst,
                              bool includeCallSites, bool probeTrees, ViewPayloadSource* payloads) const {
  ViewOptions o{threshold, perMille, payloadMap, fieldsFirst, includeCallSites, probeTrees, payloads};
  // openNode updates depth and maxDepth in place, and the call below must pass on these updated
  // values.
  if (openNode(writer, this, compareNode, depth, maxDepth, o)) {
    writeViewChildren(writer, threshold, compareNode, depth, perMille, maxDepth, payloadMap, fieldsFirst,
                      includeCallSites, probeTrees, payloads);
  }
  closeNode(writer, this, o);
}

} // namespace mervolant
