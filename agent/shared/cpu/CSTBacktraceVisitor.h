#pragma once
#include <cstdint>
#include <vector>

#include "cpu/CSTVisitor.h"
#include "runtime/LongHashtable.h"
#include "runtime/OpenHashMap.h"

namespace mervolant {

class CallStackTree;
class CallStackTreePool;
class MethodDesc;

// Backtrace node (by address) to the source nodes that contributed to it.
using BacktraceSourceMap = LongHashtable<std::vector<CallStackTree*>*>;

// The time and count of the invocations of a method nested directly below
// one invocation of it.
struct NestedValues {
  std::int64_t time;
  std::int64_t count;
};
using NestedValuesMap = ulib::open_hash_map<const CallStackTree*, NestedValues>;

// Builds the backtrace of a hot-spot method: for every source node of the
// method, its value is added along the path of its callers below the
// backtrace root (callers keyed by method and line; the source root stands
// as a null method). One visitor per build: callers on different threads
// never share one.
class CSTBacktraceVisitor : public CSTVisitor {
 public:
  CSTBacktraceVisitor();
  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  BacktraceSourceMap* sourceNodeMap = nullptr;  // optional
  CallStackTree* sourceRoot = nullptr;
  CallStackTree* backtraceRoot = nullptr;
  CallStackTreePool* pool = nullptr;
  MethodDesc* method = nullptr;
  std::uint8_t inclusiveCounts = 0;
  std::uint8_t skipFiltered = 0;
  std::uint8_t totalTime = 0;
  // In total-time mode: each invocation of the method to the values of the
  // invocations nested directly below it.
  NestedValuesMap recursion;
};

namespace BacktraceHelper {

// Fills a NestedValuesMap: every invocation of the method (the source root
// aside) gets the summed time and count of the invocations of the same
// method directly below it.
class RecursiveChildrenVisitor : public CSTVisitor {
 public:
  RecursiveChildrenVisitor(NestedValuesMap* map, MethodDesc* m, CallStackTree* root);
  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  NestedValuesMap* recursion;
  MethodDesc* method;
  CallStackTree* sourceRoot;
  // One pair per open invocation, above a bottom pair for the outermost ones.
  std::vector<NestedValues> open;
};

} // namespace BacktraceHelper

// Sets the visitor's fields for one build and, in total-time mode, fills its
// recursion map from the source tree.
void computeRecursiveChildren(CSTBacktraceVisitor& visitor, bool totalTime, CallStackTree* backtraceRoot,
                              CallStackTree* sourceRoot, CallStackTreePool* pool, MethodDesc* method,
                              bool inclusiveCounts, bool skipFiltered);

} // namespace mervolant
