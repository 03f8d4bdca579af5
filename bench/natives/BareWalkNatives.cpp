// The baseline of the heap-dump benchmark: a JVMTI agent of its own whose
// one native follows the references from every root (FollowReferences, as a
// heap dump does) and gives every object it meets that has no tag yet the
// next value of a counter as its tag; it writes nothing.

#include <jni.h>
#include <jvmti.h>

namespace {
jvmtiEnv* gTi = nullptr;
jlong gCounter = 0;
jlong gVisited = 0;

jint JNICALL tagReferee(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong* tagPtr,
                        jlong*, jint, void*) {
  ++gVisited;
  if (*tagPtr == 0) *tagPtr = ++gCounter;
  return JVMTI_VISIT_OBJECTS;
}
} // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
  if (vm->GetEnv(reinterpret_cast<void**>(&gTi), JVMTI_VERSION_1_2) != JNI_OK) return 1;
  jvmtiCapabilities caps{};
  caps.can_tag_objects = 1;
  return gTi->AddCapabilities(&caps) == JVMTI_ERROR_NONE ? 0 : 1;
}

// Answers the number of references the walk reported.
JNIEXPORT jlong JNICALL Java_heapdump_BareWalk_walk(JNIEnv*, jclass) {
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_reference_callback = &tagReferee;
  gVisited = 0;
  if (gTi->FollowReferences(0, nullptr, nullptr, &callbacks, nullptr) != JVMTI_ERROR_NONE) return -1;
  return gVisited;
}

} // extern "C"
