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

} // namespace mervolant
