// Two empty JNI natives: the baseline of the call-cost benchmark.

#include <jni.h>

extern "C" {

JNIEXPORT void JNICALL Java_callcost_BareNatives_enterMethod(JNIEnv*, jclass, jint, jint, jboolean, jlong,
                                                             jboolean) {}

JNIEXPORT void JNICALL Java_callcost_BareNatives_exitMethod(JNIEnv*, jclass, jint, jlong) {}

} // extern "C"
