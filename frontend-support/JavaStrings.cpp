#include "JavaStrings.h"

namespace wendrix {

platform::WideBuffer javaStringToWide(JNIEnv* env, jstring string) {
  if (!string) return nullptr;
  const jchar* chars = env->GetStringChars(string, nullptr);
  if (!chars) return nullptr;
  jsize length = env->GetStringLength(string);
  platform::WideBuffer buffer = platform::newWideBuffer(static_cast<std::size_t>(length) + 1);
  if (buffer) {
    for (jsize i = 0; i < length; ++i) buffer[i] = static_cast<char16_t>(chars[i]);
    buffer[length] = 0;
  }
  env->ReleaseStringChars(string, chars);
  return buffer;
}

} // namespace wendrix
