#pragma once

// The JNI functions that create arrays, replaced in the JVM's function table
// by hooks that call the JVM's function and record the new array.

#include <jni.h>

namespace mervolant {

// The JVM's table as it was before the hooks went in (null until then).
extern const JNINativeInterface_* gJvmJniFunctions;

// Copies the JNI function table, replaces its nine array-creating entries by
// the hooks and installs the copy; a failing JVMTI call leaves the JVM's
// table as it was. Called once, when JNI allocation interception is on.
void installJniAllocationHooks();

} // namespace mervolant
