// The JNI allocations of the allocation tests: arrays made by JNI functions,
// which the agent records through its hooks in the JNI function table.

#include <jni.h>

extern "C" JNIEXPORT void JNICALL Java_AllocApp_newJniArrays(JNIEnv* env, jclass, jobjectArray into,
                                                             jint objectArrays, jint intArrays) {
  jclass stringClass = env->FindClass("java/lang/String");
  if (stringClass == nullptr) return;
  jint slot = 0;
  for (jint i = 0; i < objectArrays; ++i) {
    jobjectArray a = env->NewObjectArray(2, stringClass, nullptr);
    env->SetObjectArrayElement(into, slot++, a);
    env->DeleteLocalRef(a);
  }
  for (jint i = 0; i < intArrays; ++i) {
    jintArray a = env->NewIntArray(3);
    env->SetObjectArrayElement(into, slot++, a);
    env->DeleteLocalRef(a);
  }
  env->DeleteLocalRef(stringClass);
}
