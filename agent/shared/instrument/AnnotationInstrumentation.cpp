#include "instrument/AnnotationInstrumentation.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "instrument/CpuInstrumentation.h"
#include "instrument/Interception.h"
#include "instrument/InterceptionCode.h"
#include "instrument/InterceptionRegistry.h"
#include "instrument/NativeWrapping.h"
#include "runtime/FatalAssert.h"
#include "tessaformc/structures/ClassFile_tf.h"

namespace mervolant {

using namespace tessaform;

namespace {

// Never destroyed: class loads may run while the process ends.
AnnotationNameHashtable<InterceptionAnnotation*>& gInterceptionAnnotationMap =
    *new AnnotationNameHashtable<InterceptionAnnotation*>();

// The Java half's handles, set by its first registration.
jclass gAnnotationCalleeClass = nullptr;
jmethodID gAnnotationMatchMethod = nullptr;

void clearRegistry() {
  std::vector<InterceptionAnnotation*> records;
  for (auto en = gInterceptionAnnotationMap.enumerator(); en.hasMoreElements();) {
    records.push_back(en.nextElement()->value);
  }
  gInterceptionAnnotationMap.clear();
  for (InterceptionAnnotation* a : records) {
    delete[] a->name;
    delete a;
  }
}

Interception annotationInterception(std::int32_t id, bool passArguments) {
  static const std::int32_t kNone[1] = {0};
  return Interception(id, INTERCEPT_NO_RETURN_VALUE, nullptr, nullptr, nullptr, passArguments ? nullptr : kNone, 0,
                      kNone, 0, nullptr);
}

} // namespace

AnnotationNameHashtable<InterceptionAnnotation*>& interceptionAnnotationMap() { return gInterceptionAnnotationMap; }

InterceptionAnnotation* findInterceptionAnnotation(const char* name, std::int32_t length, bool methodAnnotation,
                                                   bool inherited) {
  if (name == nullptr || gInterceptionAnnotationMap.count() == 0) return nullptr;
  InterceptionAnnotation key;
  key.name = name;
  key.length = length;
  key.methodAnnotation = methodAnnotation ? 1 : 0;
  key.inherited = inherited ? 1 : 0;
  return gInterceptionAnnotationMap.get(&key);
}

void registerJavaInterceptionAnnotations(JNIEnv* env, jobjectArray annotations, jobject const fields[5],
                                         jclass calleeClass, jobject matchMethod) {
  jfieldID ids[5];
  if (!reflectedFieldIds(env, fields, 5, ids)) return;
  gSession->lock(CLASS_LOCK, env);
  if (gAnnotationCalleeClass == nullptr && calleeClass != nullptr && matchMethod != nullptr) {
    // The callee is kept only with its match method: a class without one
    // would be called through a null method id at the next match.
    jmethodID method = env->FromReflectedMethod(matchMethod);
    env->ExceptionClear();
    if (method != nullptr) {
      gAnnotationMatchMethod = method;
      gAnnotationCalleeClass = static_cast<jclass>(env->NewGlobalRef(calleeClass));
      env->ExceptionClear();
    }
  }
  clearRegistry();
  jsize n = annotations != nullptr ? env->GetArrayLength(annotations) : 0;
  for (jsize i = 0; i < n; ++i) {
    jobject element = env->GetObjectArrayElement(annotations, i);
    MV_ASSERT_NOT_NULL(element);
    auto name = static_cast<jstring>(env->GetObjectField(element, ids[0]));
    MV_ASSERT_NOT_NULL(name);
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (chars != nullptr) {
      auto* record = new InterceptionAnnotation();
      record->name = copyCString(chars);
      record->length = std::int32_t(std::strlen(chars));
      record->methodAnnotation = env->GetBooleanField(element, ids[1]) ? 1 : 0;
      record->passArguments = env->GetBooleanField(element, ids[2]) ? 1 : 0;
      record->inherited = env->GetBooleanField(element, ids[3]) ? 1 : 0;
      record->id = env->GetIntField(element, ids[4]);
      env->ReleaseStringUTFChars(name, chars);
      InterceptionAnnotation* old = gInterceptionAnnotationMap.put(record, record);
      if (old != nullptr) {
        // The same type and kind again: the stored key stays, the new record goes.
        gInterceptionAnnotationMap.put(old, old);
        delete[] record->name;
        delete record;
      }
    }
    env->ExceptionClear();
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(element);
  }
  gSession->unlock(CLASS_LOCK, env);
}

bool askAnnotationMatch(JNIEnv* env, std::int32_t id, const char* annotatedClass, const char* className) {
  if (gAnnotationCalleeClass == nullptr || env == nullptr || className == nullptr) return false;
  jstring name = env->NewStringUTF(className);
  jstring holder = annotatedClass != nullptr && annotatedClass != className ? env->NewStringUTF(annotatedClass) : name;
  jboolean answer = JNI_FALSE;
  if (name != nullptr && holder != nullptr) {
    answer = env->CallStaticBooleanMethod(gAnnotationCalleeClass, gAnnotationMatchMethod, jint(id), holder, name);
  }
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    answer = JNI_FALSE;
  }
  if (holder != nullptr && holder != name) env->DeleteLocalRef(holder);
  if (name != nullptr) env->DeleteLocalRef(name);
  return answer == JNI_TRUE;
}

void scanMethodAnnotations(JNIEnv* env, MethodInfo* method, const char* className,
                           std::vector<InterceptionAnnotation*>* seen, bool* flag) {
  for (const ConstantUtf8Info* type : method->_annotationNames) {
    if (type == nullptr) continue;
    const char* name = reinterpret_cast<const char*>(type->_bytes);
    InterceptionAnnotation* registered = findInterceptionAnnotation(name, type->length, true, false);
    if (registered != nullptr && askAnnotationMatch(env, registered->id, className, className)) *flag = true;
    InterceptionAnnotation* interned = internAnnotationName(name, type->length, true);
    if (std::find(seen->begin(), seen->end(), interned) == seen->end()) seen->push_back(interned);
  }
}

void instrumentAnnotatedMethods(InstrumentationContext& ctx, JNIEnv* env, const char* className,
                                ClassFile* classFile, bool isRedefine, const AnnotationMatches& matches,
                                bool methodAnnotationFlag) {
  InterceptionCalleeMap callees;
  InterceptionConstants constants;
  // Wrapped natives are appended while walking: only the class's own methods.
  std::size_t count = classFile->methods.size();
  for (const auto& match : matches) {
    constants.classNameString = 0;
    for (std::size_t m = 0; m < count && classFile->getStatus() == STATUS_OK; ++m) {
      MethodInfo* method = classFile->methods[m];
      if (!isPublicConcreteMethod(method)) continue;
      CodeAttribute* code = wrapNativeMethod(ctx, className, classFile, method, isRedefine);
      if (code == nullptr) continue;
      if (constants.classNameString == 0) {
        const ClassHierarchyNode* holder = match.second.holder;
        const char* name = holder != nullptr && holder->nameLength > 0 ? holder->name : className;
        ConstantStringInfo* s = ConstantStringInfo::create();
        s->string_index = classFile->addUtf8(name);
        constants.classNameString = classFile->addConstant(s);
      }
      Interception record = annotationInterception(match.first, false);
      instrumentMethodForInterception(ctx, code, classFile, method, callees, constants, kAnnotationCallee, record);
    }
  }
  if (!methodAnnotationFlag) return;
  // Method annotations carry the class's own name.
  constants.classNameString = 0;
  for (std::size_t m = 0; m < count && classFile->getStatus() == STATUS_OK; ++m) {
    MethodInfo* method = classFile->methods[m];
    if ((method->access_flags & 0x400) != 0) continue;
    std::set<std::int32_t> handled;
    for (const ConstantUtf8Info* type : method->_annotationNames) {
      if (type == nullptr) continue;
      InterceptionAnnotation* a =
          findInterceptionAnnotation(reinterpret_cast<const char*>(type->_bytes), type->length, true, false);
      if (a == nullptr || handled.count(a->id) != 0 || !askAnnotationMatch(env, a->id, className, className)) {
        continue;
      }
      handled.insert(a->id);
      CodeAttribute* code = wrapNativeMethod(ctx, className, classFile, method, isRedefine);
      if (code == nullptr) continue;
      Interception record = annotationInterception(a->id, a->passArguments != 0);
      instrumentMethodForInterception(ctx, code, classFile, method, callees, constants, kAnnotationCallee, record);
    }
  }
}

} // namespace mervolant
