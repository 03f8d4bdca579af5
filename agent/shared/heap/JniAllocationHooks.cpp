/*
 * Wraps the JNI functions that create arrays, so that arrays made by native code reach
 * recordNewObject like other allocations. A wrapper runs the JVM's own function through
 * gJvmJniFunctions and looks at the recording flags only afterwards, so the caller gets its array
 * whether or not it is recorded. Installation needs two copies of the table: one stays untouched
 * for the wrappers to call, the other is changed and handed to the JVM.
 */
#include "heap/JniAllocationHooks.h"

#include <jvmti.h>

#include "core/RecordingState.h"
#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/StartupState.h"
#include "heap/LiveHeapProfilingSession.h"

namespace mervolant {

const JNINativeInterface_* gJvmJniFunctions = nullptr;

namespace {

// The flag tests come first: with recording off a hook costs the JVM's call
// and two loads.
inline bool recordingArrays() {
  return gRecording.alloc.load(std::memory_order_relaxed) && gArrayAllocRecording.load(std::memory_order_relaxed);
}

// Primitive arrays carry no class record; the type code alone names them. Size 0 makes
// recordNewObject ask the JVM for the real size.
template <int kTypeCode>
void recordPrimitiveArray(JNIEnv* env, jarray array) {
  if (array == nullptr || !recordingArrays()) return;
  recordNewObject(env, array, 0, kTypeCode, nullptr, getAllocatingThreadRecord());
}

jobjectArray JNICALL newObjectArrayHook(JNIEnv* env, jsize length, jclass elementClass, jobject initial) {
  jobjectArray array = gJvmJniFunctions->NewObjectArray(env, length, elementClass, initial);
  // A null array means that the JVM's function failed and left an exception pending, so no further
  // JNI call may follow.
  if (array == nullptr || !recordingArrays()) return array;
  jclass arrayClass = env->GetObjectClass(array);
  ClassData* record = getClassData(arrayClass, env, false, true, nullptr);
  // A native method may create many arrays before it returns, and a reference kept for each would
  // fill its local reference table.
  env->DeleteLocalRef(arrayClass);
  recordNewObject(env, array, 0, ARRAY_TYPE_OBJECT, record, getAllocatingThreadRecord());
  return array;
}

#define MV_PRIMITIVE_ARRAY_HOOK(Name, ArrayType, Code)                       \
  ArrayType JNICALL Name##Hook(JNIEnv* env, jsize length) {                  \
    ArrayType array = gJvmJniFunctions->Name(env, length);                   \
    recordPrimitiveArray<Code>(env, array);                                  \
    return array;                                                            \
  }

MV_PRIMITIVE_ARRAY_HOOK(NewBooleanArray, jbooleanArray, 4)
MV_PRIMITIVE_ARRAY_HOOK(NewByteArray, jbyteArray, 5)
MV_PRIMITIVE_ARRAY_HOOK(NewCharArray, jcharArray, 6)
MV_PRIMITIVE_ARRAY_HOOK(NewShortArray, jshortArray, 7)
MV_PRIMITIVE_ARRAY_HOOK(NewIntArray, jintArray, 8)
MV_PRIMITIVE_ARRAY_HOOK(NewLongArray, jlongArray, 9)
MV_PRIMITIVE_ARRAY_HOOK(NewFloatArray, jfloatArray, 10)
MV_PRIMITIVE_ARRAY_HOOK(NewDoubleArray, jdoubleArray, 11)

#undef MV_PRIMITIVE_ARRAY_HOOK

} // namespace

void installJniAllocationHooks() {
  jvmtiEnv* ti = jvmti();
  // A second installation would fetch the hooks as the original table, and they would then call
  // themselves without end.
  if (ti == nullptr || gJvmJniFunctions != nullptr) return;
  jniNativeInterface* original = nullptr;
  if (ti->GetJNIFunctionTable(&original) != JVMTI_ERROR_NONE || original == nullptr) return;
  jniNativeInterface* copy = nullptr;
  if (ti->GetJNIFunctionTable(&copy) != JVMTI_ERROR_NONE || copy == nullptr) {
    ti->Deallocate(reinterpret_cast<unsigned char*>(original));
    return;
  }
  // The JVM's own table, kept for the life of the process.
  gJvmJniFunctions = original;
  // gJvmJniFunctions is set before the copy goes in, because other threads may enter a hook as
  // soon as SetJNIFunctionTable takes effect.
  copy->NewObjectArray = &newObjectArrayHook;
  copy->NewBooleanArray = &NewBooleanArrayHook;
  copy->NewByteArray = &NewByteArrayHook;
  copy->NewCharArray = &NewCharArrayHook;
  copy->NewShortArray = &NewShortArrayHook;
  copy->NewIntArray = &NewIntArrayHook;
  copy->NewLongArray = &NewLongArrayHook;
  copy->NewFloatArray = &NewFloatArrayHook;
  copy->NewDoubleArray = &NewDoubleArrayHook;
  ti->SetJNIFunctionTable(copy);
  // The JVM takes over the contents of the table, not the pointer, so the copy can be released.
  ti->Deallocate(reinterpret_cast<unsigned char*>(copy));
}

} // namespace mervolant
