#pragma once

// Automatic tuning of the instrumentation: methods called often, with a small
// average time per call, that still make up a noticeable share of all
// recorded time are proposed to the front end (once per session) for removal
// from the instrumentation.

#include <cstdint>
#include <vector>

#include "runtime/IntHashSet.h"

namespace mervolant {

class CallStackTree;
class DataWriter;
class MethodDesc;

// Fewer calls than this are never proposed.
constexpr std::uint32_t kAutoTuneMinCalls = 1001;

// The names of generated proxy classes: "$Proxy…", "com.sun.proxy.…" and the
// "jdk.proxyN." packages of Java 9 and later.
bool isProxyClassName(const char* name);

// Adds the calls and the self time (runnable time only: self time below the
// node's waiting, blocked and net-I/O time counts no time) of every node of
// the tree to its method's scratch members; nodes without method or with a
// special line count nothing. Returns the self time counted.
std::int64_t countAutoTuneTimes(CallStackTree* root);

class OverheadHotspots {
 public:
  // One pass over `trees` (each counted once) for the methods of `methods`:
  // the scratch members are reset, then every method with at least 1001
  // calls, a share of the total above minPerMille per mille and an average
  // below maxAverage that was never proposed before becomes a candidate.
  // The caller holds CLASS_LOCK, THREAD_LOCK and DEAD_THREADS_LOCK.
  void find(const std::vector<MethodDesc*>& methods, const std::vector<CallStackTree*>& trees,
            std::int32_t minPerMille, std::int32_t maxAverage);
  // The candidates (byte 1 and the raw id each; methods of proxy classes are
  // left out), byte 0; the list is emptied. The caller holds THREAD_LOCK.
  void write(DataWriter& writer);

  const std::vector<MethodDesc*>& candidates() const { return _candidates; }

 private:
  std::vector<MethodDesc*> _candidates;
  IntHashSet _proposed{0.75f};
};

} // namespace mervolant
