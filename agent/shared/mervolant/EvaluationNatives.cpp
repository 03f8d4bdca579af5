// The natives of com.mervolant.agent.util.Evaluation: field values of heap
// objects for scripts.

#include "mervolant/Natives.h"

extern "C" {

// Completed by the heap walker's evaluation (field lookup by the script's field name and type code).
#define MV_FIELD_NATIVE(ReturnType, Name)                                                                \
  JNIEXPORT ReturnType JNICALL Java_com_mervolant_agent_util_Evaluation_##Name(JNIEnv*, jclass, jobject, \
                                                                             jclass, jbooleanArray) {    \
    return 0;                                                                                            \
  }

MV_FIELD_NATIVE(jboolean, getBooleanField)
MV_FIELD_NATIVE(jbyte, getByteField)
MV_FIELD_NATIVE(jchar, getCharField)
MV_FIELD_NATIVE(jshort, getShortField)
MV_FIELD_NATIVE(jint, getIntField)
MV_FIELD_NATIVE(jfloat, getFloatField)
MV_FIELD_NATIVE(jlong, getLongField)
MV_FIELD_NATIVE(jdouble, getDoubleField)

#undef MV_FIELD_NATIVE

} // extern "C"
