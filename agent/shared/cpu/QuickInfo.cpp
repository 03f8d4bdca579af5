#include "cpu/QuickInfo.h"

#include "cpu/CallStackTree.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace CallTreeHelper {

QuickInfoVisitor::QuickInfoVisitor(CallStackTree* selectedNode, bool inclusive)
    : selected(selectedNode), inclusiveCounts(inclusive), _method(selectedNode->method) {}

bool QuickInfoVisitor::visit(CallStackTree* node) {
  if (node == selected) insideSelected = true;
  if (node->method != _method) return true;
  const std::int64_t time = node->time.get();
  const std::int64_t count = node->count.get();
  if (depth == 0) outermostTime += time;
  const std::int64_t self = time - node->getChildTime(false);
  selfTimeInTree += self;
  if (insideSelected) selfTimeInSelected += self;
  std::int64_t selfCount = count;
  if (inclusiveCounts) {
    if (depth == 0) countInTree += count;
    if (node == selected) countInSelected = count;
    selfCount = count - static_cast<std::int64_t>(node->getChildCount(false));
  } else {
    countInTree += count;
    if (insideSelected) countInSelected += count;
  }
  selfCountInTree += selfCount;
  if (insideSelected) selfCountInSelected += selfCount;
  ++depth;
  return true;
}

bool QuickInfoVisitor::leave(CallStackTree* node) {
  if (node == selected) insideSelected = false;
  if (node->method == _method) --depth;
  return false;
}

} // namespace CallTreeHelper

void writeQuickInfo(CallStackTree* root, bool inclusiveCounts, DataReader& reader, DataWriter& writer) {
  // Without a tree the path is still read whole, and finds nothing.
  CallStackTree none;
  CallStackTree* selected = (root != nullptr ? root : &none)->findByPath(reader);
  if (selected == nullptr || root == nullptr || reader.isFailed()) {
    for (int i = 0; i < 11; ++i) writer.writeLong(0);
    return;
  }
  CallTreeHelper::QuickInfoVisitor visitor(selected, inclusiveCounts);
  accept(root, visitor);
  const std::int64_t count = selected->count.get();
  const std::int64_t selfCount =
      inclusiveCounts ? count - static_cast<std::int64_t>(selected->getChildCount(false)) : count;
  writer.writeLong(count);
  writer.writeLong(selfCount);
  writer.writeLong(selected->time.get() - selected->getChildTime(false));
  writer.writeLong(selected->time.get());
  writer.writeLong(visitor.countInSelected);
  writer.writeLong(visitor.selfCountInSelected);
  writer.writeLong(visitor.selfTimeInSelected);
  writer.writeLong(visitor.countInTree);
  writer.writeLong(visitor.selfCountInTree);
  writer.writeLong(visitor.selfTimeInTree);
  writer.writeLong(visitor.outermostTime);
}

} // namespace mervolant
