// Natives of com.mervolant.integrations.util.Win32HelperKt.

#include <jni.h>

#include "JavaStrings.h"
#include "platform/CurrentProcess.h"
#include "platform/ShortPath.h"

using wendrix::javaStringToWide;
using wendrix::platform::WideBuffer;

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_mervolant_integrations_util_Win32HelperKt_allowSetForegroundWindow0(JNIEnv*,
                                                                                                       jclass,
                                                                                                       jint pid) {
  return wendrix::platform::allowSetForegroundWindow(static_cast<std::uint32_t>(pid)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_mervolant_integrations_util_Win32HelperKt_getPid0(JNIEnv*, jclass) {
  return static_cast<jint>(wendrix::platform::currentProcessId());
}

// The short form of the path, or the argument itself when it has none that
// could be had completely.
JNIEXPORT jstring JNICALL Java_com_mervolant_integrations_util_Win32HelperKt_getShortPathName0(JNIEnv* env, jclass,
                                                                                              jstring path) {
  WideBuffer widePath = javaStringToWide(env, path);
  std::size_t length = 0;
  WideBuffer shortPath = wendrix::platform::shortPathName(widePath.get(), &length);
  if (!shortPath) return path;
  jstring result = env->NewString(reinterpret_cast<const jchar*>(shortPath.get()), static_cast<jsize>(length));
  return result ? result : path;
}

} // extern "C"
