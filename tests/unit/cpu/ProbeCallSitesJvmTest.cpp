// Call sites and payload information of the calling thread's record, with
// the ProbeHandler$CallSite objects made in an embedded JVM.
#include <gtest/gtest.h>

#include <memory>

#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ProbeCallSites.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "support/EmbeddedJvm.h"

namespace mervolant {
namespace {

std::int64_t gNow = 0;
std::int64_t fakeNow() { return gNow; }
bool noCpu(std::int64_t*) { return false; }
std::int32_t twoRunnable() { return 2; }

class ProbeCallSitesJvmTest : public test::JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    gThreadClock = ThreadClock{&fakeNow, &noCpu, &twoRunnable};
    session._cpuMode = 2;  // full instrumentation
    for (auto [m, name] : {std::pair{&a, "a"}, {&b, "b"}}) m->init(&app, name, 1, "()V", 3, nullptr, nullptr);
    filtered.init(&app, "f", 1, "()V", 3, nullptr, nullptr);
    filtered._filterState = 1;
    for (auto* r : {&first, &second}) {
      *r = std::make_unique<LiveThreadManager>(&session, nullptr);
      (*r)->_threadInfo = new ThreadInfo(r->get(), "worker", "main", nullptr, 0);
    }
    saved = tCurrentRecord;
  }
  void TearDown() override {
    tCurrentRecord = saved;
    gThreadClock = savedClock;
    JvmTest::TearDown();
  }

  // The record's current node at root -> a -> b (-> f when filtered is given).
  CallStackTree* enter(LiveThreadManager& r, bool withFiltered) {
    CallStackTree* n = r._cpuRoot->findOrAddChild(&a, 1, &r._pool)->findOrAddChild(&b, 2, &r._pool);
    if (withFiltered) n = n->findOrAddChild(&filtered, 3, &r._pool);
    r._currentNode = n;
    return n;
  }
  jint idOf(jobject callSite) {
    jclass c = env()->GetObjectClass(callSite);
    return env()->GetIntField(callSite, env()->GetFieldID(c, "id", "I"));
  }
  jlong methodOf(jobject callSite) {
    jclass c = env()->GetObjectClass(callSite);
    return env()->GetLongField(callSite, env()->GetFieldID(c, "node", "J"));
  }

  ClassData app{"app.Code", 0};
  MethodDesc a, b, filtered;
  ProfilingSession session;
  std::unique_ptr<LiveThreadManager> first, second;
  LiveThreadManager* saved = nullptr;
  ThreadClock savedClock = gThreadClock;
};

TEST_F(ProbeCallSitesJvmTest, EqualPathsShareACallSiteIdUnlessThreadsResolveThem) {
  for (bool resolved : {false, true}) {
    session._threadResolvedCallSites = resolved;
    first = std::make_unique<LiveThreadManager>(&session, nullptr);
    second = std::make_unique<LiveThreadManager>(&session, nullptr);
    // A filtered innermost frame: the call site is its profiled caller's method.
    CallStackTree* n1 = enter(*first, true);
    enter(*second, true);
    tCurrentRecord = first.get();
    EXPECT_EQ(getProbeCallSite(env(), 0, false), nullptr);  // no id yet, not forced
    jobject s1 = getProbeCallSite(env(), 0, true);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(methodOf(s1), static_cast<jlong>(rawId(&b)));
    EXPECT_EQ(n1->getTiming()->callSiteId.get(), idOf(s1));
    jobject again = getProbeCallSite(env(), 0, false);  // now it has one
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(idOf(again), idOf(s1));
    tCurrentRecord = second.get();
    jobject s2 = getProbeCallSite(env(), 0, true);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(idOf(s2) == idOf(s1), !resolved) << resolved;
    // Another thread's record named by the Java half is not followed.
    EXPECT_EQ(getProbeCallSite(env(), static_cast<jlong>(rawId(first.get())), true), nullptr);
  }
}

TEST_F(ProbeCallSitesJvmTest, PayloadInformationOfTheCallingThread) {
  tCurrentRecord = first.get();
  CallStackTree* node = enter(*first, false);
  first->_waitingSincePayload = 30;
  first->_blockedSincePayload = 20;
  gNow = 1000;
  PayloadInfo info;
  fillPayloadInfo(env(), 0, info, -1, true, 0, nullptr);
  const std::uint32_t mark = node->getTiming()->mark.get();
  EXPECT_NE(mark, 0u);
  EXPECT_EQ(info.values[0], mark);
  EXPECT_EQ(info.values[1], static_cast<std::int64_t>(rawId(first.get())));
  EXPECT_EQ(info.values[2], (1000 - 30 - 20) / 2);  // runnable time shared by the runnable threads
  EXPECT_EQ(info.values[3], 30);
  EXPECT_EQ(info.values[4], 20);
  EXPECT_EQ(info.values[6], 1000);
  EXPECT_EQ(node->getTiming()->flags.get(), 1u);  // event code -1
  // The same node keeps its mark; an unknown code adds no flag.
  PayloadInfo again;
  fillPayloadInfo(env(), static_cast<jlong>(rawId(first.get())), again, -4, true, 0, nullptr);
  EXPECT_EQ(again.values[0], mark);
  EXPECT_EQ(node->getTiming()->flags.get(), 1u);

  // The agent's own threads (any letter case) and records of other threads: the time only.
  // (A start or renaming of the thread sets the record's flag with the name.)
  first->_threadInfo->setName("_Mervolant_native_comm");
  first->_agentThreadName = true;
  PayloadInfo agentThread;
  gNow = 2000;
  fillPayloadInfo(env(), 0, agentThread, -1, true, 0, nullptr);
  PayloadInfo other;
  fillPayloadInfo(env(), static_cast<jlong>(rawId(second.get())), other, -1, true, 0, nullptr);
  for (const PayloadInfo* p : {&agentThread, &other}) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p->values[i], 0) << i;
    EXPECT_EQ(p->values[6], 2000);
  }
}

} // namespace
} // namespace mervolant
