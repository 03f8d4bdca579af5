// The entry points by which the JVM enters the agent library.

#include <jni.h>
#include <jvmti.h>

#include "wiring/Startup.h"

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  (void)reserved;
  mervolant::startAgent(vm, options, false);
  return 0;
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved) {
  (void)reserved;
  mervolant::startAgent(vm, options, true);
  return 0;
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm) { (void)vm; }

}
