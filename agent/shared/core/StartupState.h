#pragma once

// Process-wide values settled at start-up. Most are written by the loading
// thread before any other agent thread exists and only read afterwards; those
// that change later (VM live, has start-up configuration, ...) are atomic.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <jvmti.h>

namespace mervolant {

// The JVMTI environment; null until the agent is initialised (natives test it).
extern std::atomic<jvmtiEnv*> gJvmtiEnv;

// Shorthand for the environment once start-up has obtained it.
inline jvmtiEnv* jvmti() { return gJvmtiEnv.load(std::memory_order_acquire); }

extern bool gAttached;            // entered through Agent_OnAttach
extern bool gIbmVm;               // java.vm.name begins with "IBM"
extern bool gJvmtiThreadStates;   // false on IBM VMs (thread-status workaround)
extern std::atomic<bool> gJRockitVm;  // also set by VMInit
extern bool gJava9Plus;           // major Java version 9 or later
extern bool gJvmti11;             // JVMTI 1.1 (and the VM is not a 1.5 one)
extern bool gJvmti123;            // JVMTI 1.2.3 or later
extern bool gRestrictedJvmti;     // JVMTI 1.1 restricted (on IBM VMs): no retransformation of loaded classes
extern std::atomic<bool> gVmLive;  // the VM has passed VMInit (at once on attach)
extern std::atomic<bool> gHasStartupConfig;  // cleared on attach / without initial configuration
extern std::atomic<bool> gArrayAllocRecording;
extern std::atomic<bool> gChronoHeap;  // copy of the settings' chronoHeap
// The thread's own CPU time comes from the JVM (GetCurrentThreadCpuTime):
// the platform gives per-thread CPU times (isThreadCpuTimePlatform) and the
// JVM granted can_get_current_thread_cpu_time. Set with the capabilities;
// the thread code reads the CPU time where this is set and estimates it
// elsewhere.
extern std::atomic<bool> gThreadCpuTime;

// True once the native-method prefix "__vyk_nmp_" has been set.
extern std::atomic<bool> gNativeMethodInstrumentation;
// The microsecond clock when the VM-dependent state was settled.
extern std::atomic<std::int64_t> gVmStartTime;

// The path of agent.jar (UTF-16), kept for Agent.getAgentPath0; null until set.
extern const std::u16string* gAgentJarPath;

// A system property read through JVMTI; nothing when it cannot be read.
std::optional<std::string> jvmtiSystemProperty(jvmtiEnv* env, const char* name);

// The protocol and snapshot version.
constexpr int kProtocolVersion = 57;

} // namespace mervolant
