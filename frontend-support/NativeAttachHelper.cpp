// Natives of com.mervolant.attach.NativeAttachHelper.

#include <jni.h>

#include "JavaStrings.h"
#include "platform/CurrentProcess.h"
#include "platform/FileAccess.h"
#include "platform/UserProcess.h"

using wendrix::javaStringToWide;
using wendrix::platform::WideBuffer;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_mervolant_attach_NativeAttachHelper_canAccessFile0(JNIEnv* env, jobject, jint pid,
                                                                                    jstring path, jint access) {
  WideBuffer widePath = javaStringToWide(env, path);
  return static_cast<jlong>(wendrix::platform::checkFileAccess(static_cast<std::uint32_t>(pid), widePath.get(),
                                                               static_cast<std::uint32_t>(access)));
}

JNIEXPORT jlong JNICALL Java_com_mervolant_attach_NativeAttachHelper_start0(JNIEnv* env, jobject, jint pid,
                                                                            jstring commandLine) {
  WideBuffer line = javaStringToWide(env, commandLine);
  return static_cast<jlong>(wendrix::platform::runAsUserOf(static_cast<std::uint32_t>(pid), line.get()));
}

JNIEXPORT jboolean JNICALL Java_com_mervolant_attach_NativeAttachHelper_setEnvironmentVariable0(JNIEnv* env, jobject,
                                                                                               jstring name,
                                                                                               jstring value) {
  WideBuffer wideName = javaStringToWide(env, name);
  WideBuffer wideValue = javaStringToWide(env, value);
  // A value that could not be converted must not remove the variable.
  if (value && !wideValue) return JNI_FALSE;
  return wendrix::platform::setEnvironmentVariable(wideName.get(), wideValue.get()) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_mervolant_attach_NativeAttachHelper_getPid0(JNIEnv*, jobject) {
  return static_cast<jint>(wendrix::platform::currentProcessId());
}

} // extern "C"
