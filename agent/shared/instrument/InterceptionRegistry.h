#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include <jni.h>

#include "instrument/ClassHierarchy.h"
#include "instrument/Interception.h"
#include "runtime/Hashtable.h"

namespace tessaform {
class ClassFile;
class MethodInfo;
}

namespace mervolant {

using InterceptionList = std::vector<Interception*>;

// Method interceptions by (name, descriptor; "*" for any descriptor) and
// class-level ones by the class name they are filed under. Process lifetime;
// every access under CLASS_LOCK.
MethodKeyHashtable<InterceptionList*>& interceptionMap();
StringHashtable<InterceptionList*>& classInterceptionMap();

// A built-in interception id matched for a class; pendingTarget is the
// target whose subtype test is still open, or null for a certain match.
struct ProbeIdRecord {
  std::int32_t id;
  const char* pendingTarget;
};

void registerBuiltinInterceptions();
// The interceptions filed under the method's name and descriptor, or under
// its name and "*" (anyDescriptor), or null.
InterceptionList* findInterceptionList(tessaform::MethodInfo* method, bool anyDescriptor);
void registerInterception(const char* targetClass, const char* methodName, const char* signature, std::int32_t id,
                          std::uint32_t flags, const char* calleeClass, const char* calleeMethod,
                          const std::int32_t* enterArgs, std::int32_t enterArgCount, const std::int32_t* exitArgs,
                          std::int32_t exitArgCount, MethodKeySet* methodKeys);
// Drops what a new configuration or Java registration replaces: Java-half,
// id -7 and split/complexity records. Built-in records stay, also the
// class-level ones the Java half registered as built in.
void clearInterceptions();

// The load-time pass over a class's methods: result bit 1 for an applicable
// inner interception, bit 2 for an outer one; the probe ids matched and the
// pending targets. Unless the class is a JDK or agent class, also the
// class-annotation and class-interception matches of its hierarchy (when
// asked for) and, through methodAnnotationFlag, whether a method carries an
// applicable interception annotation; the annotation types met on its
// methods become the node's method annotations.
int matchInterceptions(JNIEnv* env, ClassHierarchyNode* node, const char* className,
                       std::vector<ProbeIdRecord>* probeIds, std::vector<const char*>* pendingNames,
                       tessaform::ClassFile* classFile, bool isInterface,
                       AnnotationMatches* annotationMatches = nullptr,
                       InterceptionMatches* interceptionMatches = nullptr, bool* methodAnnotationFlag = nullptr);

// Whether this method of the class has an applicable interception (pending
// ones count); inactive probe-governed ids go to inactiveIds.
bool hasInterception(ClassHierarchyNode* node, const char* className, const char* methodName, const char* signature,
                     std::set<std::int32_t>* inactiveIds);

// The Java half's answer whether interception `id` applies to the class;
// false before its first registration.
bool askInterceptionMatch(JNIEnv* env, std::int32_t id, const char* className);

// The field ids of `count` reflected fields; false (exceptions cleared) when
// one is missing.
bool reflectedFieldIds(JNIEnv* env, jobject const* fields, int count, jfieldID* ids);

// The Java half's registration (InterceptionCallee.registerInterceptions0):
// the nine fields of its descriptors are target class, method name,
// signature, enter and exit positions, callee class and method, flags, id.
// Takes CLASS_LOCK.
void registerJavaInterceptions(JNIEnv* env, bool builtIn, jobjectArray descriptors, jobject const fields[9],
                               jclass calleeClass, jobject methodsMethod, jobject matchMethod);

} // namespace mervolant
