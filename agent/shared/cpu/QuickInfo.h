#pragma once
// Quick info of a view node: the node's own values and how much of its method
// there is inside the node's subtree and in the whole tree.

#include <cstdint>

#include "cpu/CSTVisitor.h"

namespace mervolant {

class CallStackTree;
class DataReader;
class DataWriter;
class MethodDesc;

namespace CallTreeHelper {

// Sums the values of the selected node's method over a tree. With
// inclusiveCounts a node's count includes its children's (counts are split
// into self counts like times); otherwise every node's count is its own.
class QuickInfoVisitor : public CSTVisitor {
 public:
  QuickInfoVisitor(CallStackTree* selectedNode, bool inclusive);
  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  // Items 5 to 11 of the reply.
  std::int64_t countInSelected = 0;
  std::int64_t selfCountInSelected = 0;
  std::int64_t selfTimeInSelected = 0;
  std::int64_t countInTree = 0;
  std::int64_t selfCountInTree = 0;
  std::int64_t selfTimeInTree = 0;
  std::int64_t outermostTime = 0;
  bool insideSelected = false;
  std::int32_t depth = 0;  // nesting of the selected method on the current path
  CallStackTree* selected;
  bool inclusiveCounts;

 private:
  const MethodDesc* _method;
};

} // namespace CallTreeHelper

// The eleven longs of the quick info of the node at the path read from
// `reader` below root (selected node's count, self count, self time, time;
// its method's count, self count and self time inside the selected subtree
// and in the tree; the total time of the method's outermost invocations).
// Eleven zeros when the path does not resolve or there is no tree.
void writeQuickInfo(CallStackTree* root, bool inclusiveCounts, DataReader& reader, DataWriter& writer);

} // namespace mervolant
