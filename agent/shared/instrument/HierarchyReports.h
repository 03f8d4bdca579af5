#pragma once
#include <jni.h>

namespace mervolant {

// Tells the Java half which loaded classes are subclasses of the names that
// `lookup` (an instance method of `target` taking the direct buffer and a
// name length) recognises: `add(String)` on its answer receives each loaded
// class once, from its first recognised supertype. The map is read under
// CLASS_LOCK; Java is called after the lock is left.
void reportSubclassNames(JNIEnv* env, jobject lookup, jobject target, jobject buffer, jint maximumLength,
                         jobject add);

// The same for annotations: method annotations of the class on
// `methodTarget`, its class annotations on `classTarget`, and class
// annotations of the class and its supertypes on `inheritedTarget` (may be
// null); `add(String className, String holderName)` on the first answer.
void reportAnnotatedClassNames(JNIEnv* env, jobject lookup, jobject methodTarget, jobject classTarget,
                               jobject inheritedTarget, jobject buffer, jint maximumLength, jobject add);

// The pending hierarchy records of a class that has been loaded (dotted or
// internal name): under CLASS_LOCK they are re-checked and taken off the
// list; when the answer changed, the class is retransformed after the lock
// is left.
void resolvePendingClassRecords(JNIEnv* env, jclass klass, const char* className);

} // namespace mervolant
