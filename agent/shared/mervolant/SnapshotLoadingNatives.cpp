// Group 1 of NativeMethods.register0: snapshot loading and the debug level
// of the front end's copy of the library.

#include "mervolant/NativeSupport.h"
#include "mervolant/RegisteredNatives.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

jboolean JNICALL loadSnapshotNative(JNIEnv*, jobject, jobject, jbyteArray, jint, jobject, jobject, jbyteArray,
                                    jstring, jboolean, jbyteArray) {
  // Completed by the snapshot reader (loading a snapshot file into the front end).
  return JNI_FALSE;
}

void JNICALL setDebugLevelNative(JNIEnv* env, jobject, jint level, jstring filter, jstring file) {
  MessageUtil::setDebugLevel(level);
  if (filter != nullptr) {
    MessageUtil::setDebugFilter(javaStringUtf(env, filter).c_str());
  }
  if (file != nullptr) {
    MessageUtil::setDebugFile(javaStringUtf(env, file).c_str());
  }
}

} // namespace mervolant
