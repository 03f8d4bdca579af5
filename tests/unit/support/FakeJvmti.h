#pragma once

// A JVMTI environment with working raw monitors and a few logged or stubbed
// calls, for testing the lock set, the timed wait and their callers without
// a VM.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <jvmti.h>

namespace mervolant {
namespace test {

class FakeJvmti {
 public:
  struct Monitor {
    std::string name;
    std::thread::id owner;
    int count = 0;
    std::condition_variable cv;
    std::condition_variable notified;
    bool notifyPending = false;
  };

  FakeJvmti() {
    std::memset(&table_, 0, sizeof table_);
    std::memset(&granted_, 0, sizeof granted_);
    table_.CreateRawMonitor = &createRawMonitor;
    table_.RawMonitorEnter = &rawMonitorEnter;
    table_.RawMonitorExit = &rawMonitorExit;
    table_.RawMonitorWait = &rawMonitorWait;
    table_.RawMonitorNotifyAll = &rawMonitorNotifyAll;
    table_.GetCapabilities = &getCapabilities;
    table_.AddCapabilities = &addCapabilities;
    table_.SetNativeMethodPrefix = &setNativeMethodPrefix;
    table_.SetEventCallbacks = &setEventCallbacks;
    table_.SetEventNotificationMode = &setEventNotificationMode;
    table_.RunAgentThread = &runAgentThread;
    table_.GetStackTrace = &getStackTrace;
    table_.GetLineNumberTable = &getLineNumberTable;
    table_.RetransformClasses = &retransformClasses;
    table_.GetCurrentContendedMonitor = &getCurrentContendedMonitor;
    env_.functions = &table_;
    instance() = this;
  }
  ~FakeJvmti() { instance() = nullptr; }

  jvmtiEnv* env() { return &env_; }

  // "enter <name>" / "exit <name>" in the order they happened.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard<std::mutex> g(mutex_);
    log_.clear();
  }
  // Fails every CreateRawMonitor from now on.
  void failCreate() { failCreate_ = true; }
  // Refuses SetEventNotificationMode for the event from now on, as a VM does
  // whose capability for it was not granted (the call is still logged).
  void refuseEvent(jvmtiEvent event) {
    std::lock_guard<std::mutex> g(mutex_);
    refusedEvents_.push_back(event);
  }
  // Called by every GetCurrentContendedMonitor (which answers no monitor).
  void onContendedMonitorQuery(std::function<void()> call) { contendedQuery_ = std::move(call); }
  // Refuses every AddCapabilities from now on.
  void refuseCapabilities() { refuseCapabilities_ = true; }
  // The frames that GetStackTrace answers from now on, top frame first
  // (any thread, from depth 0); with `fail`, the error of every call.
  void setStackTrace(std::vector<jvmtiFrameInfo> frames, jvmtiError fail = JVMTI_ERROR_NONE) {
    std::lock_guard<std::mutex> g(mutex_);
    frames_ = std::move(frames);
    stackTraceError_ = fail;
  }
  // The one line of the method's line table from now on (methods without
  // one have no table).
  void setLineNumber(jmethodID method, jint line) {
    std::lock_guard<std::mutex> g(mutex_);
    lines_[method] = line;
  }
  // The answer of every RunAgentThread from now on (the thread is never run).
  void answerRunAgentThread(jvmtiError err) { runAgentThreadAnswer_ = err; }
  // True when some thread waits to enter the monitor of that name.
  bool hasWaiterFor(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const std::string& w : waitingFor_) {
      if (w == name) return true;
    }
    return false;
  }
  int waitCalls() {
    std::lock_guard<std::mutex> g(mutex_);
    return waitCalls_;
  }
  // The time asked for by every RawMonitorWait so far, in call order.
  std::vector<jlong> waitMillis() {
    std::lock_guard<std::mutex> g(mutex_);
    return waitMillis_;
  }

 private:
  static FakeJvmti*& instance() {
    static FakeJvmti* self = nullptr;
    return self;
  }
  static Monitor* m(jrawMonitorID id) { return reinterpret_cast<Monitor*>(id); }

  static jvmtiError JNICALL createRawMonitor(jvmtiEnv*, const char* name, jrawMonitorID* out) {
    FakeJvmti* self = instance();
    if (self->failCreate_) return JVMTI_ERROR_OUT_OF_MEMORY;
    std::lock_guard<std::mutex> g(self->mutex_);
    self->monitors_.push_back(std::make_unique<Monitor>());
    self->monitors_.back()->name = name;
    *out = reinterpret_cast<jrawMonitorID>(self->monitors_.back().get());
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL rawMonitorEnter(jvmtiEnv*, jrawMonitorID id) {
    FakeJvmti* self = instance();
    std::unique_lock<std::mutex> g(self->mutex_);
    Monitor* mon = m(id);
    auto me = std::this_thread::get_id();
    self->waitingFor_.push_back(mon->name);
    mon->cv.wait(g, [&] { return mon->count == 0 || mon->owner == me; });
    self->waitingFor_.erase(std::find(self->waitingFor_.begin(), self->waitingFor_.end(), mon->name));
    mon->owner = me;
    ++mon->count;
    self->log_.push_back("enter " + mon->name);
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL rawMonitorExit(jvmtiEnv*, jrawMonitorID id) {
    FakeJvmti* self = instance();
    std::lock_guard<std::mutex> g(self->mutex_);
    Monitor* mon = m(id);
    if (mon->count == 0 || mon->owner != std::this_thread::get_id()) {
      self->log_.push_back("bad exit " + mon->name);
      return JVMTI_ERROR_NOT_MONITOR_OWNER;
    }
    self->log_.push_back("exit " + mon->name);
    if (--mon->count == 0) {
      mon->owner = std::thread::id();
      mon->cv.notify_all();
    }
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL rawMonitorWait(jvmtiEnv*, jrawMonitorID id, jlong ms) {
    FakeJvmti* self = instance();
    std::unique_lock<std::mutex> g(self->mutex_);
    Monitor* mon = m(id);
    ++self->waitCalls_;
    self->waitMillis_.push_back(ms);
    int saved = mon->count;
    mon->count = 0;
    mon->owner = std::thread::id();
    mon->cv.notify_all();
    mon->notifyPending = false;
    mon->notified.wait_for(g, std::chrono::milliseconds(ms), [&] { return mon->notifyPending; });
    mon->cv.wait(g, [&] { return mon->count == 0; });
    mon->owner = std::this_thread::get_id();
    mon->count = saved;
    return JVMTI_ERROR_NONE;
  }
  static void record(const std::string& line) {
    std::lock_guard<std::mutex> g(instance()->mutex_);
    instance()->log_.push_back(line);
  }
  // The capabilities granted so far (all that were asked for, unless
  // refused).
  static jvmtiError JNICALL getCapabilities(jvmtiEnv*, jvmtiCapabilities* out) {
    std::lock_guard<std::mutex> g(instance()->mutex_);
    *out = instance()->granted_;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL addCapabilities(jvmtiEnv*, const jvmtiCapabilities* wanted) {
    record("capabilities");
    FakeJvmti* self = instance();
    std::lock_guard<std::mutex> g(self->mutex_);
    if (self->refuseCapabilities_) return JVMTI_ERROR_NOT_AVAILABLE;
    const auto* add = reinterpret_cast<const unsigned char*>(wanted);
    auto* have = reinterpret_cast<unsigned char*>(&self->granted_);
    for (std::size_t i = 0; i < sizeof self->granted_; ++i) have[i] |= add[i];
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL setNativeMethodPrefix(jvmtiEnv*, const char* prefix) {
    record(std::string("prefix ") + prefix);
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL setEventCallbacks(jvmtiEnv*, const jvmtiEventCallbacks* callbacks, jint size) {
    record(std::string("callbacks") + (callbacks->VMInit != nullptr && size == sizeof(jvmtiEventCallbacks) ? "" : " bad"));
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode, jvmtiEvent event, jthread, ...) {
    record("event " + std::to_string(static_cast<int>(event)) + (mode == JVMTI_ENABLE ? " on" : " off"));
    FakeJvmti* self = instance();
    std::lock_guard<std::mutex> g(self->mutex_);
    bool refused = std::find(self->refusedEvents_.begin(), self->refusedEvents_.end(), event) !=
                   self->refusedEvents_.end();
    return refused ? JVMTI_ERROR_MUST_POSSESS_CAPABILITY : JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL runAgentThread(jvmtiEnv*, jthread, jvmtiStartFunction, const void*, jint priority) {
    record("run thread " + std::to_string(priority));
    return instance()->runAgentThreadAnswer_;
  }
  static jvmtiError JNICALL getStackTrace(jvmtiEnv*, jthread, jint depth, jint maxCount, jvmtiFrameInfo* out,
                                          jint* count) {
    FakeJvmti* self = instance();
    std::lock_guard<std::mutex> g(self->mutex_);
    if (self->stackTraceError_ != JVMTI_ERROR_NONE) return self->stackTraceError_;
    jint n = 0;
    for (std::size_t i = static_cast<std::size_t>(depth); i < self->frames_.size() && n < maxCount; ++i) out[n++] = self->frames_[i];
    *count = n;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL getLineNumberTable(jvmtiEnv*, jmethodID method, jint* count,
                                               jvmtiLineNumberEntry** table) {
    FakeJvmti* self = instance();
    std::lock_guard<std::mutex> g(self->mutex_);
    auto found = self->lines_.find(method);
    if (found == self->lines_.end()) return JVMTI_ERROR_ABSENT_INFORMATION;
    // Kept by the caller's cache for the process's lifetime, as JVMTI memory is.
    *table = new jvmtiLineNumberEntry[1]{{0, found->second}};
    *count = 1;
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL getCurrentContendedMonitor(jvmtiEnv*, jthread, jobject* monitor) {
    *monitor = nullptr;
    if (instance()->contendedQuery_) instance()->contendedQuery_();
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL retransformClasses(jvmtiEnv*, jint count, const jclass*) {
    record("retransform " + std::to_string(count));
    return JVMTI_ERROR_NONE;
  }
  static jvmtiError JNICALL rawMonitorNotifyAll(jvmtiEnv*, jrawMonitorID id) {
    FakeJvmti* self = instance();
    std::lock_guard<std::mutex> g(self->mutex_);
    m(id)->notifyPending = true;
    m(id)->notified.notify_all();
    return JVMTI_ERROR_NONE;
  }

  jvmtiInterface_1_ table_;
  jvmtiEnv env_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Monitor>> monitors_;
  std::vector<std::string> log_;
  std::vector<std::string> waitingFor_;
  std::vector<jvmtiEvent> refusedEvents_;
  jvmtiCapabilities granted_;
  bool refuseCapabilities_ = false;
  std::vector<jvmtiFrameInfo> frames_;
  std::map<jmethodID, jint> lines_;
  jvmtiError stackTraceError_ = JVMTI_ERROR_NONE;
  bool failCreate_ = false;
  jvmtiError runAgentThreadAnswer_ = JVMTI_ERROR_NONE;
  int waitCalls_ = 0;
  std::vector<jlong> waitMillis_;
  std::function<void()> contendedQuery_;
};

} // namespace test
} // namespace mervolant
