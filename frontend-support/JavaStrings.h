#pragma once

#include <jni.h>

#include "platform/WideBuffer.h"

namespace wendrix {

// A new zero-terminated UTF-16 copy of a Java string; null for a null string
// or when the characters or the memory cannot be had.
platform::WideBuffer javaStringToWide(JNIEnv* env, jstring string);

} // namespace wendrix
