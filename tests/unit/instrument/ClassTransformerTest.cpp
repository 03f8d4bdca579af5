#include "instrument/ClassTransformer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "InstrumentTestSupport.h"
#include "wiring/JvmtiEvents.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "instrument/ClassDumps.h"
#include "instrument/ConfigurationDiff.h"
#include "instrument/ConfigurationUpdate.h"
#include "instrument/InterceptionRegistry.h"

using namespace mervolant;

namespace {

// The live class part over settings that ask for CPU instrumentation with
// native wrapping, without filters; made once per process.
SessionSettings* instrumentationSettings() {
  static SessionSettings* settings = [] {
    auto* s = new SessionSettings();
    s->instrumentationType = 1;
    s->instrumentNativeMethods = true;
    gSession->_settings = s;
    if (gClassSession.load() == nullptr) new LiveClassProfilingSession(gSession);
    gClassSession.load()->setFilters({}, nullptr);
    return s;
  }();
  return settings;
}

struct Transformed {
  std::uint8_t* bytes = nullptr;
  std::int32_t length = 0;
  ~Transformed() { std::free(bytes); }
  bool hasMethod(const char* name) const {
    std::string needle(name);
    return bytes != nullptr && std::search(bytes, bytes + length, needle.begin(), needle.end()) != bytes + length;
  }
};

void transform(const std::vector<std::uint8_t>& in, bool redefine, Transformed* out) {
  gSession->lock(CLASS_LOCK, nullptr);
  transformClassFile(nullptr, in.data(), std::int32_t(in.size()), &out->bytes, &out->length, redefine);
  gSession->unlock(CLASS_LOCK, nullptr);
}

MethodDesc* record(const char* name, const char* signature) {
  gSession->lock(CLASS_LOCK, nullptr);
  MethodDesc* m = findOrCreateMethodDesc("CpuShapes", name, int(std::strlen(name)), signature,
                                         int(std::strlen(signature)), false);
  gSession->unlock(CLASS_LOCK, nullptr);
  return m;
}

struct TransformerTest : ::testing::Test {
  SessionSettings* settings = instrumentationSettings();
  bool savedVmLive = gVmLive.load();
  bool savedNatives = gNativeMethodInstrumentation.load();
  void SetUp() override {
    gSession->_settings = settings;
    gVmLive.store(true);
    gNativeMethodInstrumentation.store(true);
  }
  void TearDown() override {
    gVmLive.store(savedVmLive);
    gNativeMethodInstrumentation.store(savedNatives);
    settings->disableCPUProfiling = false;
  }
};

TEST_F(TransformerTest, MarksFollowOnlyClassesThatReachTheJvm) {
  std::vector<std::uint8_t> good = instrument_test::loadFixture("CpuShapes");
  ASSERT_FALSE(good.empty());

  // A native whose descriptor the wrapper cannot read refuses the whole class:
  // nothing is handed back and no record says instrumented or wrapped.
  std::vector<std::uint8_t> broken = good;
  const std::uint8_t floatNoArgs[] = {1, 0, 3, '(', ')', 'F'};
  auto at = std::search(broken.begin(), broken.end(), std::begin(floatNoArgs), std::end(floatNoArgs));
  ASSERT_NE(at, broken.end());
  at[5] = 'X';
  Transformed refused;
  transform(broken, false, &refused);
  EXPECT_EQ(refused.bytes, nullptr);
  MethodDesc* one = record("one", "()I");
  EXPECT_TRUE(one == nullptr || one->_instrumentationMarks == 0);
  MethodDesc* nano = record("nanoTime", "()J");
  EXPECT_TRUE(nano == nullptr || nano->_wrappedNative == 0);

  Transformed loaded;
  transform(good, false, &loaded);
  ASSERT_NE(loaded.bytes, nullptr);
  EXPECT_TRUE(loaded.hasMethod("__vyk_nmp_nanoTime"));
  EXPECT_TRUE(loaded.hasMethod("__vyk_enterMethod"));
  one = record("one", "()I");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->_instrumentationMarks, 1);
  nano = record("nanoTime", "()J");
  ASSERT_NE(nano, nullptr);
  EXPECT_EQ(nano->_wrappedNative, 1);

  // Redefined while CPU recording is off: no CPU calls, but the natives wrapped
  // at the first load are wrapped again (the JVM refuses a class that drops a
  // method), and the flags of the records are cleared.
  settings->disableCPUProfiling = true;
  Transformed redefined;
  transform(good, true, &redefined);
  ASSERT_NE(redefined.bytes, nullptr);
  EXPECT_TRUE(redefined.hasMethod("__vyk_nmp_nanoTime"));
  EXPECT_FALSE(redefined.hasMethod("__vyk_enterMethod"));
  EXPECT_EQ(one->_instrumentationMarks, 0);

  // So are they after a configuration switched native wrapping off.
  settings->disableCPUProfiling = false;
  settings->instrumentNativeMethods = false;
  Transformed unwrapped;
  transform(good, true, &unwrapped);
  settings->instrumentNativeMethods = true;
  ASSERT_NE(unwrapped.bytes, nullptr);
  EXPECT_TRUE(unwrapped.hasMethod("__vyk_nmp_nanoTime"));
}

TEST_F(TransformerTest, UnreadableAndUninstrumentedClassesKeepTheirBytes) {
  std::vector<std::uint8_t> good = instrument_test::loadFixture("CpuShapes");
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 3));
  Transformed cut;
  transform(truncated, false, &cut);
  EXPECT_EQ(cut.bytes, nullptr);
  // Before the VM is initialised (Java 9 and later) nothing is instrumented.
  bool java9 = gJava9Plus;
  gJava9Plus = true;
  gVmLive.store(false);
  Transformed early;
  transform(good, false, &early);
  EXPECT_EQ(early.bytes, nullptr);
  gJava9Plus = java9;
  gVmLive.store(true);
  // Sampling asks for no instrumentation.
  settings->instrumentationType = 3;
  Transformed sampled;
  transform(good, false, &sampled);
  EXPECT_EQ(sampled.bytes, nullptr);
  settings->instrumentationType = 1;
}

TEST_F(TransformerTest, EarlyArrayHooksWaitForStringsForwarder) {
  std::string corpus = tessaform_test::ensureJdkCorpus(MERVOLANT_JAVA_HOME, MERVOLANT_TEST_BUILD_DIR, "jdk17");
  std::vector<std::uint8_t> string;
  if (corpus.empty() || !tessaform_test::readWholeFile(corpus + "/java.base/java/lang/String.class", string)) {
    GTEST_SKIP() << "no JDK 17 classes";
  }
  std::vector<std::uint8_t> arrays = instrument_test::loadFixture("HierarchyShapes");
  bool java9 = gJava9Plus;
  bool arrayRecording = gArrayAllocRecording.load();
  gJava9Plus = true;
  gVmLive.store(false);
  gArrayAllocRecording.store(true);

  // A retransformation of a String that its first load did not change adds
  // no members (the JVM would refuse them).
  Transformed notFirst;
  transform(string, true, &notFirst);
  EXPECT_FALSE(notFirst.hasMethod("mervolantCallAgent"));
  // Before String has its forwarder, early classes get no array hook at all.
  Transformed before;
  transform(arrays, false, &before);
  EXPECT_FALSE(before.hasMethod("__vyk_array_alloc"));

  Transformed loaded;
  transform(string, false, &loaded);
  ASSERT_NE(loaded.bytes, nullptr);
  EXPECT_TRUE(loaded.hasMethod("mervolantCallAgent"));
  EXPECT_TRUE(loaded.hasMethod("__vyk_array_alloc"));
  Transformed after;
  transform(arrays, false, &after);
  EXPECT_TRUE(after.hasMethod("__vyk_array_alloc"));
  EXPECT_FALSE(after.hasMethod("com/mervolant/agent/AllocationCallee"));
  // Retransformed, String keeps the members of its first load.
  Transformed again;
  transform(string, true, &again);
  EXPECT_TRUE(again.hasMethod("mervolantCallAgent"));
  EXPECT_TRUE(again.hasMethod("__vyk_array_alloc"));

  gJava9Plus = java9;
  gArrayAllocRecording.store(arrayRecording);
}

// A class matched by a probe that is off keeps the probe's id, so that the
// configuration that switches the probe on retransforms it.
TEST_F(TransformerTest, ProbeIdsOfALoadedClassDecideItsRetransformation) {
  std::vector<std::uint8_t> shapes = instrument_test::loadFixture("CpuShapes");
  ASSERT_FALSE(shapes.empty());
  registerInterception("CpuShapes", "handler", "*", -3, INTERCEPT_OUTER, nullptr, nullptr, nullptr, 0, nullptr, 0,
                       nullptr);
  ASSERT_FALSE(settings->isProbeEnabled(3));
  Transformed loaded;
  transform(shapes, false, &loaded);
  gSession->lock(CLASS_LOCK, nullptr);
  std::vector<ProbeIdRecord> ids = classInterceptionIdsOf("CpuShapes");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].id, -3);
  EXPECT_EQ(ids[0].pendingTarget, nullptr);

  UpdatePlan plan;
  plan.changedInterceptorIds.push_back(-3);
  LoadedClassFacts facts;
  facts.name = "CpuShapes";
  facts.interceptionIds = &ids;
  EXPECT_EQ(classUpdateReasons(plan, facts), unsigned(REASON_INTERCEPTIONS_CHANGED));
  plan.changedInterceptorIds = {-4};
  EXPECT_EQ(classUpdateReasons(plan, facts), 0u);
  gSession->unlock(CLASS_LOCK, nullptr);

  clearInterceptions();
}

TEST(ClassDumps, FileNamesCannotLeaveTheFolder) {
  char out[300];
  struct Case {
    const char* name;
    const char* suffix;
    const char* expected;  // null: refused
  } cases[] = {
      {"com/acme/Main", "", "com.acme.Main.class"},
      {"com/acme/Main$1", ".orig", "com.acme.Main$1.orig.class"},
      {"/etc/passwd", "", nullptr},
      {".hidden", "", nullptr},
      {"", "", nullptr},
      {"a\\b", "", nullptr},
      {"..", "", nullptr},
  };
  for (const Case& c : cases) {
    bool ok = classDumpFileName(c.name, c.suffix, out, sizeof out);
    EXPECT_EQ(ok, c.expected != nullptr) << c.name;
    if (ok && c.expected != nullptr) {
      EXPECT_STREQ(out, c.expected) << c.name;
    }
  }
  std::string longName(260, 'a');
  EXPECT_FALSE(classDumpFileName(longName.c_str(), "", out, sizeof out));
}

} // namespace
