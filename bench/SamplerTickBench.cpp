// One tick of the sampler thread in sampling mode against JVMTI
// GetAllStackTraces, in one embedded JVM: 10, 100 and 1000 threads stand
// parked 50 calls deep. A tick holds THREAD_LOCK, samples every profiled
// thread's state and takes the stacks of all of them in one JVMTI call
// (at most 1000 frames each), then moves each thread's call tree to its
// sample (unchanged stacks: the shared part is found and nothing is
// entered); the baseline takes the stacks of all threads of the VM with
// GetAllStackTraces (1000 frames each) and frees them. Both run interleaved
// after an equal warm-up; the figures are per profiled thread.
//
// Usage: bench_SamplerTickBench [rounds [warm-up seconds]]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jni.h>
#include <jvmti.h>

#include "BenchJvm.h"
#include "BenchRatio.h"
#include "core/AgentOptions.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "wiring/LiveSamplerSession.h"
#include "core/LockSet.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"

namespace mervolant {
namespace {

constexpr int kDepth = 50;
constexpr jint kMaxFrames = 1000;

bool prepareAgent(JavaVM* vm) {
  jvmtiEnv* ti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_1_2) != JNI_OK) return false;
  jvmtiCapabilities caps{};
  caps.can_tag_objects = 1;
  caps.can_get_line_numbers = 1;
  if (ti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return false;
  gJvmtiEnv.store(ti);
  gJvmtiThreadStates = true;
  createLockSetMonitors(ti);
  auto* settings = new SessionSettings();
  settings->instrumentationType = CPU_MODE_SAMPLING;
  gSession->_settings = settings;
  gSession->_classSession = new LiveClassProfilingSession(gSession);
  gAgentOptions.threadProfiling.store(true);
  return true;
}

// Threads of DeepThreads with a thread record each; the previous batch stays.
bool startThreads(JNIEnv* env, int n) {
  jclass deep = env->FindClass("sampler/DeepThreads");
  jmethodID start = deep != nullptr ? env->GetStaticMethodID(deep, "start", "(II)[Ljava/lang/Thread;") : nullptr;
  if (start == nullptr) return false;
  auto threads = static_cast<jobjectArray>(env->CallStaticObjectMethod(deep, start, n, kDepth));
  if (env->ExceptionCheck() || threads == nullptr) return false;
  threadRecordList().clear();
  for (jint i = 0; i < n; ++i) {
    jobject t = env->GetObjectArrayElement(threads, i);
    if (createThreadRecord(static_cast<jthread>(t), env) == nullptr) return false;
    env->DeleteLocalRef(t);
  }
  env->DeleteLocalRef(threads);
  env->DeleteLocalRef(deep);
  return true;
}

void run(int rounds, double warmSeconds) {
  JavaVM* vm = nullptr;
  JNIEnv* env = bench::createJvm(MERVOLANT_SAMPLER_BENCH_JAR, "-Xss512k", &vm);
  if (env == nullptr || !prepareAgent(vm)) {
    std::fprintf(stderr, "no embedded JVM with JVMTI\n");
    std::exit(1);
  }
  jvmtiEnv* ti = jvmti();
  auto* sampler = new LiveSamplerSession(gSession, 10);
  sampler->_cpuRecording.store(true);
  int started = 0;
  for (int n : {10, 100, 1000}) {
    // The threads of the earlier sizes keep running, unprofiled; the VM
    // list (the baseline) holds them too, so it is sized to the same count.
    if (!startThreads(env, n - started)) {
      std::fprintf(stderr, "could not start %d threads\n", n);
      std::exit(1);
    }
    // The records of every deep thread so far.
    started = n;
    std::vector<LiveThreadManager*> records;
    jint count = 0;
    jthread* all = nullptr;
    ti->GetAllThreads(&count, &all);
    for (jint i = 0; i < count; ++i) {
      void* stored = nullptr;
      if (ti->GetThreadLocalStorage(all[i], &stored) == JVMTI_ERROR_NONE && stored != nullptr) {
        records.push_back(static_cast<LiveThreadManager*>(stored));
      }
      env->DeleteLocalRef(all[i]);
    }
    ti->Deallocate(reinterpret_cast<unsigned char*>(all));
    threadRecordList() = std::vector<LiveThreadManager*>(records.begin(), records.end());
    auto tick = [&] { sampler->tick(env); };
    auto allStackTraces = [&] {
      jvmtiStackInfo* infos = nullptr;
      jint threads = 0;
      env->PushLocalFrame(16);
      if (ti->GetAllStackTraces(kMaxFrames, &infos, &threads) == JVMTI_ERROR_NONE) {
        ti->Deallocate(reinterpret_cast<unsigned char*>(infos));
      }
      env->PopLocalFrame(nullptr);
    };
    std::string name = "sampler tick, " + std::to_string(n) + " threads of depth 50";
    std::printf("(VM threads %d, profiled %zu)\n", static_cast<int>(count), records.size());
    bench::compare(name.c_str(), static_cast<double>(records.size()), tick, allStackTraces, rounds, warmSeconds);
  }
}

} // namespace
} // namespace mervolant

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  double warm = argc > 2 ? std::atof(argv[2]) : 0.5;
  std::printf("measured: one sampler tick (thread states and stacks of the profiled threads, trees moved to the\n"
              "samples); baseline: GetAllStackTraces of every VM thread, 1000 frames each; per profiled thread\n");
  mervolant::run(rounds < 1 ? 1 : rounds, warm);
  return 0;
}
