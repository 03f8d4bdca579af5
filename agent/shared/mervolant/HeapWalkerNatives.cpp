// Groups 2 to 8 of NativeMethods.register0: the heap walker's computations
// for the front end. Until the heap walker's natives land, every call answers
// a failure (or nothing) and touches no memory.

#include "mervolant/RegisteredNatives.h"

namespace mervolant {

namespace {
// A failure answer of the file natives: (error << 32) | stage.
constexpr jlong kNotAvailable = (static_cast<jlong>(120) << 32) | 1;
} // namespace

// Completed by the heap walker natives (memory-mapped files).
void JNICALL unmapNative(JNIEnv*, jobject, jlong, jlong) {}

jlongArray JNICALL mapNative(JNIEnv* env, jobject, jbyteArray, jboolean, jlong) {
  // The failure form: {stage, error code, 0}.
  jlongArray result = env->NewLongArray(3);
  if (result != nullptr) {
    const jlong failure[3] = {1, 120, 0};
    env->SetLongArrayRegion(result, 0, 3, failure);
  }
  return result;
}

// Completed by the heap walker natives (sorting and searching).
jboolean JNICALL sortNative(JNIEnv*, jobject, jlong, jlong, jint, jint) { return JNI_FALSE; }
jboolean JNICALL sortDescNative(JNIEnv*, jobject, jlong, jlong, jint, jint) { return JNI_FALSE; }
jlong JNICALL binarySearchNative(JNIEnv*, jobject, jlong, jlong, jlong, jint) { return -1; }

// Completed by the heap walker natives (size tables).
jlong JNICALL createSizeTableNative(JNIEnv*, jobject, jintArray, jlongArray, jlong, jint, jint, jint) { return 0; }
void JNICALL freeSizeTableNative(JNIEnv*, jobject, jlong) {}
void JNICALL getLongValuesNative(JNIEnv*, jobject, jlong, jobjectArray) {}

// Completed by the heap walker natives (retained sizes and dominator trees).
void JNICALL calculateRetainedSizesNative(JNIEnv*, jobject, jlong, jlong, jlong, jlong, jlong) {}
jlong JNICALL writeDominatorTreeNative(JNIEnv*, jobject, jobject, jobject, jbyteArray, jlong, jlong, jlong, jlong,
                                       jlong) {
  return kNotAvailable;
}

// Completed by the heap walker natives (index arrays).
jlong JNICALL createIndexArrayNative(JNIEnv*, jobject, jlong, jint, jint, jint) { return 0; }
jlong JNICALL createWideIndexArrayNative(JNIEnv*, jobject, jlong, jint, jint, jint) { return 0; }
void JNICALL freeIndexArrayNative(JNIEnv*, jobject, jlong) {}

// Completed by the heap walker natives (file copies).
jlong JNICALL readFromFileNative(JNIEnv*, jobject, jbyteArray, jlong, jlong) { return kNotAvailable; }
jlong JNICALL writeToFileNative(JNIEnv*, jobject, jbyteArray, jlong, jlong) { return kNotAvailable; }

} // namespace mervolant
