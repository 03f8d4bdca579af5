// A test-only JVMTI agent that answers where the JVM posts ObjectFree: it
// tags objects for the Java program ObjectFreeSpikeApp, counts the frees per
// posting thread, and for the first frees spins briefly in the callback to
// see whether a Java thread that keeps calling into native code runs on
// meanwhile. The answer decides how the heap part's free path synchronises.

#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

jvmtiEnv* gTi = nullptr;
std::atomic<long> gTicks{0};
std::atomic<long> gFrees{0};
std::atomic<long> gProbed{0};
std::atomic<long> gConcurrent{0};
std::atomic<long> gJavaTid{0};
std::atomic<long> gTids[16];
std::atomic<long> gTidFrees[16];
constexpr long kProbes = 200;

long currentTid() { return static_cast<long>(syscall(SYS_gettid)); }

void JNICALL onObjectFree(jvmtiEnv*, jlong) {
  gFrees.fetch_add(1);
  const long tid = currentTid();
  for (int i = 0; i < 16; ++i) {
    long seen = 0;
    if (gTids[i].compare_exchange_strong(seen, tid) || seen == tid) {
      gTidFrees[i].fetch_add(1);
      break;
    }
  }
  if (gProbed.fetch_add(1) < kProbes) {
    const long before = gTicks.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < end) {
    }
    if (gTicks.load() != before) gConcurrent.fetch_add(1);
  }
}

jvmtiIterationControl JNICALL visitNothing(jlong, jlong, jlong*, void*) { return JVMTI_ITERATION_CONTINUE; }

} // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
  if (vm->GetEnv(reinterpret_cast<void**>(&gTi), JVMTI_VERSION_1_2) != JNI_OK) return 1;
  jvmtiCapabilities caps{};
  caps.can_tag_objects = 1;
  caps.can_generate_object_free_events = 1;
  if (gTi->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return 1;
  jvmtiEventCallbacks callbacks{};
  callbacks.ObjectFree = &onObjectFree;
  gTi->SetEventCallbacks(&callbacks, sizeof callbacks);
  gTi->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
  return 0;
}

extern "C" JNIEXPORT void JNICALL Java_ObjectFreeSpikeApp_tag(JNIEnv*, jclass, jobject o, jlong tag) {
  gTi->SetTag(o, tag);
}
extern "C" JNIEXPORT void JNICALL Java_ObjectFreeSpikeApp_tick(JNIEnv*, jclass) { gTicks.fetch_add(1); }
extern "C" JNIEXPORT void JNICALL Java_ObjectFreeSpikeApp_markJavaThread(JNIEnv*, jclass) {
  gJavaTid.store(currentTid());
}
extern "C" JNIEXPORT jlong JNICALL Java_ObjectFreeSpikeApp_frees(JNIEnv*, jclass) { return gFrees.load(); }
extern "C" JNIEXPORT void JNICALL Java_ObjectFreeSpikeApp_iterateTagged(JNIEnv*, jclass) {
  gTi->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED, &visitNothing, nullptr);
}

// "frees <n> probed <n> concurrent <n>", then per posting thread
// "thread <name> <frees> java <0|1>".
extern "C" JNIEXPORT void JNICALL Java_ObjectFreeSpikeApp_report(JNIEnv*, jclass) {
  std::printf("frees %ld probed %ld concurrent %ld\n", gFrees.load(), std::min(kProbes, gProbed.load()),
              gConcurrent.load());
  for (int i = 0; i < 16; ++i) {
    const long tid = gTids[i].load();
    if (tid == 0) break;
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    for (char& c : name) c = c == ' ' ? '_' : c;
    std::printf("thread %s %ld java %d\n", name.c_str(), gTidFrees[i].load(), tid == gJavaTid.load() ? 1 : 0);
  }
  std::fflush(stdout);
}
