#pragma once
#include <cstdint>
#include <vector>

#include <jni.h>

#include "instrument/ClassHierarchy.h"
#include "instrument/InstrumentationContext.h"
#include "instrument/InterceptionAnnotation.h"
#include "runtime/Hashtable.h"

namespace tessaform {
class ClassFile;
class MethodInfo;
}  // namespace tessaform

namespace mervolant {

// The annotation types the Java half registered for interception, each
// record its own key. Replaced by every registration; under CLASS_LOCK.
AnnotationNameHashtable<InterceptionAnnotation*>& interceptionAnnotationMap();

// The registered annotation of this type and kind, or null.
InterceptionAnnotation* findInterceptionAnnotation(const char* name, std::int32_t length, bool methodAnnotation,
                                                   bool inherited);

// AnnotationCallee.registerInterceptionAnnotations0: replaces the registry
// with the descriptors; the five fields are name (String), method, pass
// arguments and inherited (boolean) and id (int). Takes CLASS_LOCK.
void registerJavaInterceptionAnnotations(JNIEnv* env, jobjectArray annotations, jobject const fields[5],
                                         jclass calleeClass, jobject matchMethod);

// The Java half's answer whether annotation `id`, carried by annotatedClass,
// applies to className; false before its first registration.
bool askAnnotationMatch(JNIEnv* env, std::int32_t id, const char* annotatedClass, const char* className);

// The method-annotation step of the load-time matching for one method:
// interns the method's annotation types into `seen` (in order, each once) and
// sets *flag when one of them is a registered method annotation that applies
// to the class `className`.
void scanMethodAnnotations(JNIEnv* env, tessaform::MethodInfo* method, const char* className,
                           std::vector<InterceptionAnnotation*>* seen, bool* flag);

// Instruments the class for its interception annotations: every public
// method of each class-annotation match, then (with methodAnnotationFlag)
// every method that carries an applicable method annotation. `className` is
// the class's internal name.
void instrumentAnnotatedMethods(InstrumentationContext& ctx, JNIEnv* env, const char* className,
                                tessaform::ClassFile* classFile, bool isRedefine, const AnnotationMatches& matches,
                                bool methodAnnotationFlag);

} // namespace mervolant
