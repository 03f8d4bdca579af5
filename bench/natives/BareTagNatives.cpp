// The baseline of the allocation-recording benchmark: a JVMTI agent of its
// own (loaded with -agentpath, for the capability to tag objects) whose one
// native gives each object the next value of a counter as its tag; another
// iterates the heap with a callback that does nothing; its ObjectFree
// callback only counts.

#include <jni.h>
#include <jvmti.h>

#include <atomic>

namespace {
jvmtiEnv* gTi = nullptr;
std::atomic<jlong> gCounter{0};

std::atomic<jlong> gFrees{0};

jint JNICALL visitNothing(jlong, jlong, jlong*, jint, void*) { return 0; }
void JNICALL countFree(jvmtiEnv*, jlong) { gFrees.fetch_add(1, std::memory_order_relaxed); }
} // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
  if (vm->GetEnv(reinterpret_cast<void**>(&gTi), JVMTI_VERSION_1_2) != JNI_OK) return 1;
  jvmtiCapabilities caps{};
  caps.can_tag_objects = 1;
  caps.can_generate_object_free_events = 1;
  if (gTi->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return 1;
  jvmtiEventCallbacks callbacks{};
  callbacks.ObjectFree = &countFree;
  gTi->SetEventCallbacks(&callbacks, sizeof callbacks);
  gTi->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
  return 0;
}

JNIEXPORT jlong JNICALL Java_allocrec_BareTag_frees(JNIEnv*, jclass) { return gFrees.load(); }

JNIEXPORT void JNICALL Java_allocrec_BareTag_iterateHeap(JNIEnv*, jclass) {
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_iteration_callback = &visitNothing;
  gTi->IterateThroughHeap(0, nullptr, &callbacks, nullptr);
}

JNIEXPORT void JNICALL Java_allocrec_BareTag_tag(JNIEnv*, jclass, jobject o) {
  gTi->SetTag(o, gCounter.fetch_add(1, std::memory_order_relaxed) + 1);
}

} // extern "C"
