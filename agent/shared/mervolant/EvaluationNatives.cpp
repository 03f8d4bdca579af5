// The natives of com.mervolant.agent.util.Evaluation: the primitive field
// values that a primitive-field filter of the heap walker compares.

#include "heap/ObjectQueries.h"
#include "mervolant/Natives.h"

namespace {

// BasicType codes of the field types.
constexpr int kBoolean = 4;
constexpr int kChar = 5;
constexpr int kFloat = 6;
constexpr int kDouble = 7;
constexpr int kByte = 8;
constexpr int kShort = 9;
constexpr int kInt = 10;
constexpr int kLong = 11;

// A field that is not found sets the flag array's first element.
void flagMissing(JNIEnv* env, jbooleanArray flag) {
  if (flag == nullptr || env->GetArrayLength(flag) < 1) return;
  const jboolean missing = JNI_TRUE;
  env->SetBooleanArrayRegion(flag, 0, 1, &missing);
}

} // namespace

extern "C" {

#define MV_FIELD_NATIVE(ReturnType, Name, TypeCode, Read)                                                  \
  JNIEXPORT ReturnType JNICALL Java_com_mervolant_agent_util_Evaluation_##Name(                             \
      JNIEnv* env, jclass, jobject object, jclass clazz, jbooleanArray flag) {                             \
    jfieldID field = nullptr;                                                                              \
    if (mervolant::findRequestedField(env, object, clazz, TypeCode, &field)) return env->Read(object, field); \
    flagMissing(env, flag);                                                                                \
    return 0;                                                                                              \
  }

MV_FIELD_NATIVE(jboolean, getBooleanField, kBoolean, GetBooleanField)
MV_FIELD_NATIVE(jbyte, getByteField, kByte, GetByteField)
MV_FIELD_NATIVE(jchar, getCharField, kChar, GetCharField)
MV_FIELD_NATIVE(jshort, getShortField, kShort, GetShortField)
MV_FIELD_NATIVE(jint, getIntField, kInt, GetIntField)
MV_FIELD_NATIVE(jfloat, getFloatField, kFloat, GetFloatField)
MV_FIELD_NATIVE(jlong, getLongField, kLong, GetLongField)
MV_FIELD_NATIVE(jdouble, getDoubleField, kDouble, GetDoubleField)

#undef MV_FIELD_NATIVE

} // extern "C"
