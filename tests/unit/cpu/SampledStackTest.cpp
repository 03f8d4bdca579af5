/*
 * Feeds hand-made stack samples to a SampledStack and checks the call tree that its
 * LiveThreadManager builds from them. Each sample is compared with the one before it: frames
 * shared from the outermost inwards stay entered and only gain time, and the rest are left and
 * entered anew. The fixture registers method ids, stack builds frame lists, sample passes them on,
 * and path looks up the resulting nodes. A separate test covers the mapping from bytecode
 * locations to source lines.
 */
#include "cpu/SampledStack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/LineNumbers.h"
#include "cpu/LiveThreadManager.h"

namespace mervolant {
namespace {

struct SampleFixture : ::testing::Test {
  static constexpr int kMethods = 6;
  ClassData app{"app.Sampled", 0};
  MethodDesc methods[kMethods];
  MethodDesc injected;
  jmethodID ids[kMethods] = {};
  jmethodID injectedId = nullptr;
  ProfilingSession session;
  // The global settings are copied while the fixture is constructed, before SetUp changes them, so
  // TearDown can put them back for later tests.
  ThreadRecordSettings savedSettings = gThreadRecordSettings;
  std::unique_ptr<LiveThreadManager> r;
  // It works on the manager held by r, so it is declared after r and thus destroyed before it.
  std::unique_ptr<SampledStack> s;

  void SetUp() override {
    gThreadRecordSettings = ThreadRecordSettings();
    gThreadRecordSettings.cpuMode = 3;
    // Method ids of this fixture: addresses that no JVM hands out here.
    static std::uintptr_t next = 0x5a000000;
    for (int i = 0; i < kMethods; ++i) {
      const char name[2] = {static_cast<char>('a' + i), 0};
      methods[i].init(&app, name, 1, "()V", 3, nullptr, nullptr);
      ids[i] = reinterpret_cast<jmethodID>(next += 16);
      registerMethodId(ids[i], &methods[i]);
    }
    injected.init(&app, "__vyk_enter", 11, "()V", 3, nullptr, nullptr);
    injected._kind = METHOD_KIND_INSTRUMENTATION;
    injectedId = reinterpret_cast<jmethodID>(next += 16);
    registerMethodId(injectedId, &injected);
    r = std::make_unique<LiveThreadManager>(&session, nullptr);
    s = std::make_unique<SampledStack>(r.get(), 1000);
  }
  void TearDown() override { gThreadRecordSettings = savedSettings; }

  // Frames from the outermost, given as method indexes (-1: the injected one).
  std::vector<jvmtiFrameInfo> stack(std::initializer_list<int> outermostFirst) {
    std::vector<jvmtiFrameInfo> frames;
    // Inserting at the front reverses the list: JVMTI puts the innermost frame first, while the
    // tests read more easily from the outermost.
    for (int i : outermostFirst) frames.insert(frames.begin(), jvmtiFrameInfo{i < 0 ? injectedId : ids[i], 7});
    return frames;
  }
  void sample(const std::vector<jvmtiFrameInfo>& frames, std::int64_t interval = 10, jint extraCount = 0,
              const jlong* extra = nullptr) {
    s->update(frames.data(), static_cast<jint>(frames.size()), interval, nullptr, extraCount, extra);
  }
  CallStackTree* path(std::initializer_list<int> outermostFirst) {
    CallStackTree* n = r->_cpuRoot;
    for (int i : outermostFirst) {
      n = n != nullptr ? n->findChild(&methods[i], 0) : nullptr;
    }
    return n;
  }
};

TEST_F(SampleFixture, IdenticalSamplesOnlyAddTime) {
  sample(stack({0, 1, 2}));
  ASSERT_NE(path({0, 1, 2}), nullptr);
  EXPECT_EQ(path({0, 1, 2})->count.get(), 1u);
  sample(stack({0, 1, 2}));
  EXPECT_EQ(s->commonDepth(), 3);
  // The second sample adds its 10 to the existing nodes without a new entry, so the time is 20 and
  // the count stays 1.
  EXPECT_EQ(path({0, 1, 2})->count.get(), 1u);
  EXPECT_EQ(path({0, 1, 2})->time.get(), 20);
  EXPECT_EQ(path({0})->time.get(), 20);
}

TEST_F(SampleFixture, ChangedTopFrameExitsAndEnters) {
  sample(stack({0, 1, 2}));
  sample(stack({0, 1, 3}));
  EXPECT_EQ(s->commonDepth(), 2);
  EXPECT_EQ(r->_currentNode, path({0, 1, 3}));
  EXPECT_EQ(path({0, 1, 2})->time.get(), 10);
  EXPECT_EQ(path({0, 1, 3})->time.get(), 10);
  // The shared frames collect time from both samples, 10 + 10, while the two top frames have 10
  // each.
  EXPECT_EQ(path({0, 1})->time.get(), 20);
  // An empty sample leaves every frame.
  sample({});
  EXPECT_EQ(r->_depth, 0);
  EXPECT_EQ(r->_currentNode, r->_cpuRoot);
}

TEST_F(SampleFixture, ChangedExtraFramesReenterTheWholeStack) {
  const jlong first[2] = {static_cast<jlong>(methods[4].address()), 3};
  const jlong second[2] = {static_cast<jlong>(methods[5].address()), 3};
  sample(stack({0, 1}), 10, 2, first);
  CallStackTree* under4 = r->_cpuRoot->findChild(&methods[4], 0);
  ASSERT_NE(under4, nullptr);
  ASSERT_NE(under4->findChild(&methods[0], 0), nullptr);
  sample(stack({0, 1}), 10, 2, first);
  // The common depth counts only the sampled frames, although the extra frame lies above them in
  // the tree. New extra frames give the stack a different parent, so nothing can be kept and the
  // depth drops to 0.
  EXPECT_EQ(s->commonDepth(), 2);
  sample(stack({0, 1}), 10, 2, second);
  EXPECT_EQ(s->commonDepth(), 0);
  CallStackTree* under5 = r->_cpuRoot->findChild(&methods[5], 0);
  ASSERT_NE(under5, nullptr);
  EXPECT_EQ(r->_currentNode, under5->findChild(&methods[0], 0)->findChild(&methods[1], 0));
  // More than 20 extra longs are cut to 20.
  std::vector<jlong> many(30, 0);
  sample(stack({0}), 10, 30, many.data());
  // Only the sampled frame counts as entered; the zero longs add no level.
  EXPECT_EQ(r->_depth, 1);
}

TEST_F(SampleFixture, InjectedAgentFrameEndsTheDescent) {
  sample(stack({0, 1, -1, 2}));
  // The injected frame and the frame called from it are both dropped, so the stored stack holds
  // two frames, and an identical sample matches at depth 2.
  EXPECT_EQ(s->previousCount(), 2);
  EXPECT_EQ(r->_currentNode, path({0, 1}));
  sample(stack({0, 1, -1, 2}));
  EXPECT_EQ(s->commonDepth(), 2);
  EXPECT_EQ(path({0, 1})->count.get(), 1u);
  EXPECT_EQ(path({0, 1})->time.get(), 20);
}

TEST_F(SampleFixture, EndedThreadIsSkipped) {
  r->_stateCode.store(THREAD_ENDED);
  sample(stack({0}));
  EXPECT_EQ(r->_cpuRoot->getFirstChild(), nullptr);
}

TEST(LineNumbers, LocationToLine) {
  const jvmtiLineNumberEntry table[] = {{10, 100}, {20, 101}, {30, 102}};
  struct Case {
    jlocation location;
    std::int32_t line;
  };
  // A location before the first entry takes the first line, and one past the last entry takes the
  // last line. In between, the entry with the greatest start not above the location wins, so 29
  // still gives 101.
  for (const Case& c : {Case{0, 100}, Case{15, 100}, Case{20, 101}, Case{29, 101}, Case{99, 102}}) {
    EXPECT_EQ(lineOfLocation(table, 3, c.location), c.line) << c.location;
  }
  EXPECT_EQ(lineOfLocation(nullptr, 0, 5), 0);
}

} // namespace
} // namespace mervolant
