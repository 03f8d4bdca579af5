#pragma once

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

// Lets every named module of the VM read the unnamed module of the boot
// loader, where the callee classes of the instrumentation live, so that
// instrumented classes of named modules can call them. Run once at VM
// initialisation, before classes are instrumented in full.
void grantCalleeReadability(jvmtiEnv* jvmti, JNIEnv* env);

} // namespace mervolant
