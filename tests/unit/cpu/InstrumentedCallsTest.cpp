#include "cpu/InstrumentedCalls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "core/StartupState.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuRecording.h"
#include "cpu/LiveThreadManager.h"
#include "support/FakeJvmti.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

std::int64_t gNow = 0;
std::int64_t now() { return gNow; }
bool noCpu(std::int64_t*) { return false; }
std::int32_t noThreads() { return 0; }

struct CallsFixture : ::testing::Test {
  ThreadClock savedClock = gThreadClock;
  ThreadRecordSettings savedSettings = gThreadRecordSettings;
  void SetUp() override {
    gThreadClock = ThreadClock{&now, &noCpu, &noThreads};
    gCallOverhead.store(0);
  }
  void TearDown() override {
    gThreadClock = savedClock;
    gThreadRecordSettings = savedSettings;
    gCallOverhead.store(0);
  }
  // Environments only compared by address here.
  JNIEnv* env(int n) { return reinterpret_cast<JNIEnv*>(static_cast<std::uintptr_t>(0x1000 * n)); }
};

TEST_F(CallsFixture, CalibrationKeepsThreeTimesTheSmallestMeasuredCall) {
  struct Step {
    std::int64_t measured, overhead;
  };
  gNow = 1000;
  for (const Step& s : {Step{10, 30}, Step{20, 60}, Step{40, 120}, Step{200, 120}}) {
    enterInstrumentedMethod(env(1), 1, 0, false, false, 0, false, 0);
    gNow += s.measured;
    exitInstrumentedMethod(env(1), 1, false, 0);
    EXPECT_EQ(gCallOverhead.load(), s.overhead) << s.measured;
    gNow += 1000;
  }
  // An exit from another thread's environment ends no calibration.
  enterInstrumentedMethod(env(1), 1, 0, false, false, 0, false, 0);
  gNow += 1;
  exitInstrumentedMethod(env(2), 1, false, 0);
  EXPECT_EQ(gCallOverhead.load(), 120);
  exitInstrumentedMethod(env(1), 1, false, 0);
  EXPECT_EQ(gCallOverhead.load(), 3);
}

TEST_F(CallsFixture, InterceptionFramesOnlyInDynamicInstrumentation) {
  ClassData owner{"app.Probe", 0};
  MethodDesc wrapper;
  wrapper.init(&owner, "w", 1, "()V", 3, nullptr, nullptr);
  ProfilingSession session;
  auto record = std::make_unique<LiveThreadManager>(&session, nullptr);
  const auto recordArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(record.get()));
  const auto methodArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(&wrapper));

  gThreadRecordSettings.cpuMode = 2;
  enterInterceptionMethod(nullptr, methodArg, 5, recordArg);
  EXPECT_EQ(record->_probeDepth, 0);
  EXPECT_EQ(record->_depth, 0);

  gThreadRecordSettings.cpuMode = 1;
  gNow = 100;
  enterInterceptionMethod(nullptr, methodArg, 5, recordArg);
  EXPECT_EQ(record->_probeDepth, 1);
  CallStackTree* node = record->_cpuRoot->findChild(&wrapper, 5);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(record->_currentNode, node);
  gNow = 130;
  exitInterceptionMethod(nullptr, methodArg, recordArg);
  EXPECT_EQ(record->_probeDepth, 0);
  EXPECT_EQ(record->_currentNode, record->_cpuRoot);
  EXPECT_EQ(node->time.get(), 30);
  // An exit without an open interception frame does nothing.
  exitInterceptionMethod(nullptr, methodArg, recordArg);
  EXPECT_EQ(record->_probeDepth, 0);
}


// Frames of a fake Java stack: method records registered under made-up
// jmethodIDs (never reused, so no later lookup meets a record of an ended
// test), listed from the outermost frame (the fake answers top first).
struct FakeStack {
  std::deque<ClassData> classes;
  std::deque<MethodDesc> methods;
  std::vector<jvmtiFrameInfo> bottomUp;

  MethodDesc* method(const char* cls, const char* name, std::uint8_t marks = 0, bool agent = false) {
    classes.emplace_back(cls, 0);
    classes.back()._agentClass = agent ? 1 : 0;
    methods.emplace_back();
    MethodDesc* m = &methods.back();
    m->init(&classes.back(), name, static_cast<int>(std::strlen(name)), "()V", 3, nullptr, nullptr);
    m->_instrumentationMarks = marks;
    return m;
  }
  // Pushes a frame of a new method (above the frames pushed before).
  MethodDesc* frame(const char* cls, const char* name, std::uint8_t marks = 0, bool agent = false) {
    MethodDesc* m = method(cls, name, marks, agent);
    static std::uintptr_t nextId = 0x6b000000;
    auto id = reinterpret_cast<jmethodID>(nextId += 16);
    registerMethodId(id, m);
    bottomUp.push_back(jvmtiFrameInfo{id, 0});
    return m;
  }
  std::vector<jvmtiFrameInfo> topFirst() const { return {bottomUp.rbegin(), bottomUp.rend()}; }
};

struct CaptureFixture : CallsFixture {
  test::FakeJvmti fake;
  ProfilingSession session;
  std::unique_ptr<LiveThreadManager> record = std::make_unique<LiveThreadManager>(&session, nullptr);
  FakeStack stack;
  void SetUp() override {
    CallsFixture::SetUp();
    gJvmtiEnv.store(fake.env());
    gNow = 100;
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    CallsFixture::TearDown();
  }
  void useStack() { fake.setStackTrace(stack.topFirst()); }
  // The methods of the path from the root to the current node.
  std::vector<const MethodDesc*> path() const {
    std::vector<const MethodDesc*> p;
    for (const CallStackTree* n = record->_currentNode; n != nullptr && n->method != nullptr; n = n->parent) {
      p.insert(p.begin(), n->method);
    }
    return p;
  }
};

// The first capture of a thread below Thread.run: the first "run" above it
// is the root frame although it is not instrumented; instrumented frames
// follow, frames without instrumentation and agent frames are left out, and
// a constructor counts only below the instrumentation's own wrapper.
TEST_F(CaptureFixture, FirstCaptureEntersTheRootFrameAndTheInstrumentedFrames) {
  stack.frame("java.lang.Thread", "run");
  MethodDesc* task = stack.frame("app.Task", "run");
  MethodDesc* work = stack.frame("app.Task", "work", kInstrumentedWithCalls);
  stack.frame("app.Task", "plain");
  stack.frame("app.Task", "<init>", kInstrumentedWithCalls);
  MethodDesc* wrapper = stack.frame("app.Task", "__vyk_new");
  wrapper->_kind = METHOD_KIND_INSTRUMENTATION;
  MethodDesc* ctor = stack.frame("app.Part", "<init>", kInstrumentedWithCalls);
  stack.frame("com.mervolant.agent.InstrumentationCallee", "enterMethod", 0, true);
  useStack();

  EXPECT_EQ(captureCurrentStack(record.get(), 0, nullptr, true, false, false), nullptr);
  EXPECT_EQ(path(), (std::vector<const MethodDesc*>{task, work, ctor}));
  EXPECT_EQ(record->_depth, 3);
  // A first capture counts the entries.
  EXPECT_EQ(record->_currentNode->count.get(), 1u);

  // A re-capture rebuilds the same path without counting again.
  captureCurrentStack(record.get(), 0, nullptr, false, false, false);
  EXPECT_EQ(path(), (std::vector<const MethodDesc*>{task, work, ctor}));
  EXPECT_EQ(record->_currentNode->count.get(), 1u);
}

// An interception's capture ends at the intercepted method (the caller of
// the "__vyk_i_enter" frame): the interception frame stands for it. When
// it is the outermost frame and filtered, it gets a node below the
// interception's node.
TEST_F(CaptureFixture, InterceptionCaptureStopsAtTheInterceptedMethod) {
  gThreadRecordSettings.cpuMode = 1;
  ClassData probeClass{"app.Probe", 0};
  MethodDesc probe;
  probe.init(&probeClass, "probe", 5, "()V", 3, nullptr, nullptr);
  const auto probeArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(&probe));
  const auto recordArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(record.get()));

  MethodDesc* outer = stack.frame("app.Main", "main", kInstrumentedWithCalls);
  stack.frame("app.Db", "query", kInstrumentedWithCalls);
  stack.frame("app.Db", "__vyk_i_enter_query");
  useStack();
  enterInterceptionMethod(nullptr, probeArg, 7, recordArg);
  EXPECT_EQ(path(), (std::vector<const MethodDesc*>{outer, &probe}));

  // The intercepted method is the thread's outermost frame, and filtered.
  auto second = std::make_unique<LiveThreadManager>(&session, nullptr);
  const auto secondArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(second.get()));
  FakeStack bottom;
  MethodDesc* intercepted = bottom.frame("lib.Driver", "connect");
  intercepted->_filterState = 1;
  bottom.frame("lib.Driver", "__vyk_i_enter_connect");
  fake.setStackTrace(bottom.topFirst());
  enterInterceptionMethod(nullptr, probeArg, 7, secondArg);
  std::vector<const MethodDesc*> p;
  for (const CallStackTree* n = second->_currentNode; n->method != nullptr; n = n->parent) p.insert(p.begin(), n->method);
  EXPECT_EQ(p, (std::vector<const MethodDesc*>{&probe, intercepted}));
  EXPECT_EQ(second->_probeDepth, 1);
}

// A capture that finds no stack enters nothing and says so.
TEST_F(CaptureFixture, FailedStackTraceEntersNothing) {
  stack.frame("app.Main", "main", kInstrumentedWithCalls);
  fake.setStackTrace(stack.topFirst(), JVMTI_ERROR_WRONG_PHASE);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(captureCurrentStack(record.get(), 0, nullptr, true, false, false), nullptr);
  std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("error getting stack trace"), std::string::npos);
  EXPECT_EQ(record->_depth, 0);
  EXPECT_EQ(record->_currentNode, record->_cpuRoot);
}

// Net I/O counted from a captured stack is counted again from the new
// stack: one level for each net-I/O frame.
TEST_F(CaptureFixture, NetIoFromTheStackIsCountedAgainAtACapture) {
  stack.frame("app.Main", "main", kInstrumentedWithCalls);
  stack.frame("java.net.SocketInputStream", "read")->_kind = METHOD_KIND_NET_IO;
  stack.frame("app.Io", "readFully", kInstrumentedWithCalls);
  stack.frame("java.net.SocketInputStream", "read")->_kind = METHOD_KIND_NET_IO;
  useStack();
  record->_netIoFromStack = true;
  record->_netIoDepth = 5;
  record->_netIoStart = 50;
  captureCurrentStack(record.get(), 0, nullptr, true, false, false);
  EXPECT_EQ(record->_netIoDepth, 2);
  EXPECT_TRUE(record->_netIoFromStack);
  // Without net I/O counted from a stack, the frames add no levels.
  record->_netIoFromStack = false;
  record->endNetIo();
  captureCurrentStack(record.get(), 0, nullptr, true, false, false);
  EXPECT_EQ(record->_netIoDepth, 0);
}

// With line numbers, each captured node carries the line of its caller's
// frame; a net-I/O frame entered on its own passes no line on, so the frame
// above it does not take the line of the call below the net-I/O frame.
TEST_F(CaptureFixture, CapturedLinesComeFromTheCallingFrame) {
  gThreadRecordSettings.lineNumbers = true;
  MethodDesc* main = stack.frame("app.Main", "main", kInstrumentedWithCalls);
  MethodDesc* read = stack.frame("java.net.SocketInputStream", "read");
  read->_kind = METHOD_KIND_NET_IO;
  MethodDesc* handler = stack.frame("app.Io", "onData", kInstrumentedWithCalls);
  MethodDesc* parse = stack.frame("app.Io", "parse", kInstrumentedWithCalls);
  fake.setLineNumber(stack.bottomUp[0].method, 12);
  fake.setLineNumber(stack.bottomUp[1].method, 80);
  fake.setLineNumber(stack.bottomUp[2].method, 33);
  fake.setLineNumber(stack.bottomUp[3].method, 7);
  useStack();
  captureCurrentStack(record.get(), 0, nullptr, true, false, false);
  ASSERT_EQ(path(), (std::vector<const MethodDesc*>{main, read, handler, parse}));
  std::vector<std::uint16_t> lines;
  for (const CallStackTree* n = record->_currentNode; n->method != nullptr; n = n->parent) lines.insert(lines.begin(), n->line);
  EXPECT_EQ(lines, (std::vector<std::uint16_t>{0, 0, 0, 33}));
}

TEST(StackFrames, MainThreadFrameRule) {
  FakeStack s;
  MethodDesc* thread = s.method("java.lang.Thread", "run");
  MethodDesc* wrapperMain = s.method("com.mervolant.agent.Agent$MainThread", "run");
  MethodDesc* run = s.method("app.Task", "run");
  MethodDesc* main = s.method("app.Main", "main");
  MethodDesc* other = s.method("app.Task", "step");
  MethodDesc* instrumentedRun = s.method("app.Task", "run", kInstrumentedWithCalls);
  MethodDesc* net = s.method("java.net.Socket", "read");
  net->_kind = METHOD_KIND_NET_IO;
  struct Case {
    const char* what;
    std::vector<MethodDesc*> bottomUp;
    std::vector<bool> entered;
  };
  const Case cases[] = {
      {"an outermost frame of another class is the root frame", {run, other}, {true, false}},
      {"the first run above Thread", {thread, other, run, main}, {false, false, true, false}},
      {"main above the agent's main-thread wrapper", {wrapperMain, main, run}, {false, true, false}},
      {"an instrumented run is not entered here", {thread, instrumentedRun, run}, {false, false, false}},
      {"net-I/O frames always", {thread, net, other, net}, {false, true, false, true}},
  };
  for (const Case& c : cases) {
    bool mainFlag = false;
    const auto count = static_cast<jint>(c.bottomUp.size());
    std::vector<bool> entered;
    for (jint i = count - 1; i >= 0; --i) {
      entered.push_back(isMainThreadFrame(c.bottomUp[static_cast<std::size_t>(count - 1 - i)], i, count, &mainFlag));
    }
    EXPECT_EQ(entered, c.entered) << c.what;
  }
}

TEST(StackFrames, FrameByNamePrefixCountsFromTheTop) {
  FakeStack s;
  s.frame("app.Main", "main");
  s.frame("app.Db", "__vyk_i_enter_query");
  s.frame("app.Db", "__vyk_i_enter");
  const std::vector<jvmtiFrameInfo> frames = s.topFirst();
  EXPECT_EQ(findStackFrameByName(nullptr, frames.data(), 3, "__vyk_i_enter", 13), 1);
  EXPECT_EQ(findStackFrameByName(nullptr, frames.data(), 3, "__vyk_i_enter_q", 15), 2);
  EXPECT_EQ(findStackFrameByName(nullptr, frames.data(), 3, "__vyk_enterExceptionalMethod", 28), -1);
}

// The call tracer: the thread's first traced call opens its section with
// the open frames; later entries and exits follow (exits with negated
// times) while the list is below its limit; filtered methods only with
// "trace filtered".
struct TracerFixture : CaptureFixture {
  test::ScratchDirectory dir{"tracer"};
  CpuProfilingSession cpu{&session, dir.path().string()};
  MethodDesc* main = nullptr;
  MethodDesc* work = nullptr;
  MethodDesc* filtered = nullptr;
  jlong recordArg = 0;

  void SetUp() override {
    CaptureFixture::SetUp();
    session._cpuSession = &cpu;
    cpu._callTraces = new std::vector<CallTraceEntry>();
    gThreadRecordSettings.cpuMode = 2;
    main = stack.frame("app.Main", "main", kInstrumentedWithCalls);
    work = stack.method("app.Main", "work", kInstrumentedWithCalls);
    filtered = stack.method("lib.Util", "copy", kInstrumentedFiltered);
    filtered->_filterState = 1;
    useStack();
    recordArg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(record.get()));
    gCallTraceLimit.store(100);
    gTraceFilteredMethods.store(false);
    gCallTracing.store(true);
  }
  void TearDown() override {
    gCallTracing.store(false);
    gTraceFilteredMethods.store(false);
    session._cpuSession = nullptr;
    CaptureFixture::TearDown();
  }
  void call(MethodDesc* m, bool asFiltered, std::int64_t at) {
    gNow = at;
    enterInstrumentedMethod(nullptr, static_cast<jint>(m->_id), 0, asFiltered, true, recordArg, false, 0);
  }
  void leave(MethodDesc* m, bool asFiltered, std::int64_t at) {
    gNow = at;
    exitInstrumentedMethod(nullptr, static_cast<jint>(m->_id), asFiltered, recordArg);
  }
  std::vector<std::pair<const MethodDesc*, std::int64_t>> traces() const {
    std::vector<std::pair<const MethodDesc*, std::int64_t>> out;
    for (const CallTraceEntry& e : *cpu._callTraces) {
      EXPECT_EQ(e.thread, record.get());
      out.emplace_back(e.method, e.time);
    }
    return out;
  }
};

MethodDesc* withId(MethodDesc* m) {
  // The tracer's methods are called by id: copy each into the id tables.
  MethodDesc* slot = allocMethodDesc();
  slot->init(m->_class, m->_name, static_cast<int>(std::strlen(m->_name)), "()V", 3, nullptr, nullptr);
  slot->_instrumentationMarks = m->_instrumentationMarks;
  slot->_filterState = m->_filterState;
  return slot;
}

TEST_F(TracerFixture, FirstTracedCallOpensTheSectionWithTheOpenFrames) {
  MethodDesc* w = withId(work);
  MethodDesc* f = withId(filtered);
  record->_stackCaptured = true;
  call(w, false, 200);
  call(f, true, 210);   // filtered: not traced
  leave(f, true, 220);
  leave(w, false, 230);
  using Trace = std::vector<std::pair<const MethodDesc*, std::int64_t>>;
  EXPECT_EQ(traces(), (Trace{{nullptr, 200}, {main, 200}, {w, -230}}));

  gTraceFilteredMethods.store(true);
  call(w, false, 300);
  call(f, true, 310);
  leave(f, true, 320);
  leave(w, false, 330);
  EXPECT_EQ(traces().size(), 7u);
  EXPECT_EQ(traces().back(), (std::pair<const MethodDesc*, std::int64_t>{w, -330}));
  EXPECT_EQ(traces()[4], (std::pair<const MethodDesc*, std::int64_t>{f, 310}));

  // At the limit nothing more is appended; switched off, nothing either.
  gCallTraceLimit.store(8);
  call(w, false, 400);
  leave(w, false, 410);
  call(w, false, 420);
  EXPECT_EQ(traces().size(), 8u);
  gCallTraceLimit.store(100);
  gCallTracing.store(false);
  leave(w, false, 430);
  EXPECT_EQ(traces().size(), 8u);
}

} // namespace
} // namespace mervolant
