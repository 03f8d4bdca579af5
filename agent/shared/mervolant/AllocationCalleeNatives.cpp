// The natives of com.mervolant.agent.AllocationCallee.

#include <string>

#include "core/StartupState.h"
#include "heap/LiveHeapProfilingSession.h"
#include "instrument/HierarchyReports.h"
#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

namespace {

// Set while this thread records an allocation: objects that the recording
// itself creates run through Object's constructor hook again and are not
// recorded.
__attribute__((tls_model("initial-exec"))) thread_local bool tRecordingAllocation = false;

struct RecordingGuard {
  bool entered;
  RecordingGuard() : entered(!tRecordingAllocation) { tRecordingAllocation = true; }
  ~RecordingGuard() {
    if (entered) tRecordingAllocation = false;
  }
  RecordingGuard(const RecordingGuard&) = delete;
  RecordingGuard& operator=(const RecordingGuard&) = delete;
};

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerAllocation0(JNIEnv* env, jclass,
                                                                                     jobject object, jclass clazz) {
  RecordingGuard guard;
  if (!guard.entered) return;
  mervolant::registerAllocation(env, object, clazz);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerClass0(JNIEnv* env, jclass, jclass target,
                                                                                jstring className) {
  if (mervolant::jvmti() == nullptr || className == nullptr) return;
  std::string name = mervolant::javaStringUtf(env, className);
  mervolant::resolvePendingClassRecords(env, target, name.c_str());
}

} // extern "C"
