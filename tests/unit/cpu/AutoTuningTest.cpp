/*
 * Checks how overhead hotspots are picked from call trees and written out. The tests fill a Tree
 * with chosen times and counts; find then adds them up per method in _autoTuneTime and
 * _autoTuneCount and keeps the methods that pass its limits as candidates. written serialises the
 * candidates and reads their ids back. Both steps change state, in the method descriptors and in
 * the candidate list, so the order of calls within a test matters.
 */
#include "cpu/AutoTuning.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RawId.h"
#include "cpu/TimingStatistics.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace {

struct Method {
  // Declared before method because members are initialised in this order and the MethodDesc is
  // built from owner.get(). Destruction runs the other way, so the class outlives its method.
  std::unique_ptr<ClassData> owner;
  std::unique_ptr<MethodDesc> method;
  Method(const char* className, const char* name)
      : owner(new ClassData(className, 0)),
        method(new MethodDesc(owner.get(), name, static_cast<int>(std::string(name).size()))) {}
};

struct Tree {
  // Must stay above root, whose initialiser already takes a node from it.
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  ~Tree() { root->deleteTree(); }
  CallStackTree* add(CallStackTree* parent, MethodDesc* m, std::int64_t time, std::uint32_t count,
                     std::uint16_t line = 1) {
    CallStackTree* node = parent->addChild(m, line, &pool);
    node->time = time;
    node->count = count;
    return node;
  }
};

// The format read here is a byte 1 before each id and a different byte as the end mark, after
// which nothing may follow.
std::vector<std::uint64_t> written(OverheadHotspots& hotspots) {
  CharVectorDataWriter w(nullptr, nullptr);
  hotspots.write(w);
  w.flush();
  std::vector<char> bytes = w.getBytes();
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<std::uint64_t> ids;
  while (r.readByte() == 1) ids.push_back(static_cast<std::uint64_t>(r.readRawLong()));
  EXPECT_EQ(r.available(), 0);
  return ids;
}

TEST(AutoTuning, ProposesFrequentShortMethodsOnceAndCountsRunnableTimeOnly) {
  Method outer("app.Main", "run"), hot("app.Util", "tiny"), few("app.Util", "rare"), waits("app.Io", "poll"),
      special("app.Ex", "slot");
  Tree tree;
  // 1 000 000 us counted in all: the outer method's self time is the rest
  // (the waiting node's and the special node's time are not counted).
  CallStackTree* top = tree.add(tree.root, outer.method.get(), 1080000, 1);
  // Top's self time is 1080000 - 20000 - 20000 - 30000 - 50000 = 960000. With the two 20000s of
  // hot and few that makes the 1000000 against which shares are measured.
  tree.add(top, hot.method.get(), 20000, 1001);  // 20 per mille, 19 us a call
  tree.add(top, few.method.get(), 20000, 1000);  // 1000 calls are not enough
  CallStackTree* waiting = tree.add(top, waits.method.get(), 30000, 5000);
  // 30000 - 40000 is negative, so no time is added for this node, while its 5000 calls still are.
  waiting->timingRecord()->waitingTime = 40000;  // self time below the waiting time: calls only
  CallStackTree* slot = tree.add(top, special.method.get(), 50000, 9000, SpecialLine::kFirstSlot);
  // A second node for hot, below the special one. Its zero time and count leave hot at 1001 calls.
  tree.add(slot, hot.method.get(), 0, 0);

  std::vector<MethodDesc*> methods = {outer.method.get(), hot.method.get(), few.method.get(), waits.method.get(),
                                      special.method.get()};
  OverheadHotspots hotspots;
  // The limits are a minimum share of 10 per mille and a maximum average of 100 us a call. hot
  // passes both with 20 and 19, and its 1001 calls are just enough.
  hotspots.find(methods, {tree.root}, 10, 100);
  EXPECT_EQ(hot.method->_autoTuneCount, 1001u);
  EXPECT_EQ(waits.method->_autoTuneCount, 5000u);
  EXPECT_EQ(waits.method->_autoTuneTime, 0);
  EXPECT_EQ(special.method->_autoTuneCount, 0u);
  EXPECT_EQ(special.method->_autoTuneTime, 0);
  EXPECT_EQ(written(hotspots), std::vector<std::uint64_t>{rawId(hot.method.get())});

  hotspots.find(methods, {tree.root}, 10, 100);  // a method is proposed once per session
  EXPECT_TRUE(hotspots.candidates().empty());

  // Limits: a share not above the minimum, or an average not below the maximum.
  OverheadHotspots strict;
  strict.find(methods, {tree.root}, 20, 100);
  EXPECT_TRUE(strict.candidates().empty());
  strict.find(methods, {tree.root}, 10, 19);
  EXPECT_TRUE(strict.candidates().empty());
}

TEST(AutoTuning, ProxyClassesAreProposedButNeverWritten) {
  // "$Proxy" counts only at the start of the name or in a proxy package, and "jdk.proxy" needs a
  // number after it.
  const struct {
    const char* name;
    bool proxy;
  } names[] = {{"$Proxy12", true},          {"com.sun.proxy.$Proxy3", true}, {"jdk.proxy1.$Proxy7", true},
               {"jdk.proxy23.$Proxy0", true}, {"jdk.proxyish.Thing", false},  {"jdk.proxy.Thing", false},
               {"app.$Proxy", false},       {"jdk.internal.Foo", false}};
  for (const auto& c : names) EXPECT_EQ(isProxyClassName(c.name), c.proxy) << c.name;

  Method proxy("jdk.proxy2.$Proxy9", "invoke");
  Tree tree;
  tree.add(tree.root, proxy.method.get(), 20000, 2000);
  OverheadHotspots hotspots;
  hotspots.find({proxy.method.get()}, {tree.root}, 10, 100);
  // find does not look at the class name; the proxy is dropped only when the candidates are
  // written, which also empties the list.
  EXPECT_EQ(hotspots.candidates().size(), 1u);
  EXPECT_TRUE(written(hotspots).empty());
  EXPECT_TRUE(hotspots.candidates().empty());
}

} // namespace
} // namespace mervolant
