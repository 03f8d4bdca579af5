#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <jni.h>

#include "instrument/ClassHierarchyNode.h"
#include "instrument/InterceptionAnnotation.h"
#include "runtime/Hashtable.h"

namespace tessaform {
class ClassFile;
}

namespace mervolant {

class ClassData;
struct Interception;

// A class annotation that applies to a loaded class, and the class of its
// hierarchy that carries it.
struct AnnotationMatch {
  InterceptionAnnotation* annotation;
  ClassHierarchyNode* holder;
};
// Class-annotation matches by annotation id, class-interception matches by
// interception id (ascending ids).
using AnnotationMatches = std::map<std::int32_t, AnnotationMatch>;
using InterceptionMatches = std::map<std::int32_t, Interception*>;

// The type hierarchy of every class the agent has met, one node per internal
// class name. Everything here runs under CLASS_LOCK.
ClassNameHashtable<ClassHierarchyNode*>& classHierarchyMap();
// Nodes of transformed classes whose ClassLoad event re-examines them.
std::vector<ClassHierarchyNode*>& pendingHierarchyNodes();
// Interned annotation type names ("Lpkg/Name;"), shared by all nodes.
AnnotationNameHashtable<InterceptionAnnotation*>& annotationNameMap();

ClassHierarchyNode* findOrCreateHierarchyNode(const char* name, std::int32_t length);
// The shared record of an annotation type name, made on first use (flags 0
// for class annotations, methodAnnotation 1 for those met on methods).
InterceptionAnnotation* internAnnotationName(const char* name, std::int32_t length, bool methodAnnotation = false);

// Records a parsed class: known, its class annotations, superclass and
// interfaces (recording again replaces the interfaces).
void recordClassFile(ClassHierarchyNode* node, tessaform::ClassFile* classFile);
// Records a class from its class record.
void recordClassData(ClassHierarchyNode* node, const ClassData* record);

// The walks below visit every node once, so a cyclic graph (a class whose
// supertypes circle back, which the JVM refuses later) ends.
// The node is known and so is every supertype; a known class other than
// java/lang/Object without a superclass node is not complete.
bool isComplete(ClassHierarchyNode* node);
// The node or one of its supertypes has the name ('.' and '/' alike).
bool isSubclassOf(ClassHierarchyNode* node, const char* name);

// Keeps copies of the names (the interception records that own the given
// strings may be released while the names wait).
void setPendingSuperNames(ClassHierarchyNode* node, const std::vector<const char*>& names);
// True when the node is a subclass of one of its pending names; the list is
// released in every case.
bool checkPendingSuperNames(ClassHierarchyNode* node);
void setMethodAnnotations(ClassHierarchyNode* node, const std::vector<InterceptionAnnotation*>& annotations);
void clearPendingSuperNames(ClassHierarchyNode* node);

bool isJdkOrAgentClass(const ClassHierarchyNode* node);

// The hierarchy walk of interception and annotation matching for the class
// of `node`: its class annotations and those of its supertypes (registered
// in `annotations` as inherited, or directly on the class itself), and the
// class-level interceptions filed under it or a supertype, confirmed by the
// Java half. `classFile` (the loaded class, or null) gives the methods of a
// subtype interception that has none yet. Each supertype is visited once.
void collectInterceptedMethods(ClassHierarchyNode* node, JNIEnv* env, tessaform::ClassFile* classFile,
                               AnnotationNameHashtable<InterceptionAnnotation*>* annotations,
                               StringHashtable<std::vector<Interception*>*>* classInterceptions,
                               AnnotationMatches* annotationMatches, InterceptionMatches* interceptionMatches);
// Whether the class's matches now differ from the counts stored at load time
// (false when none were stored; a counter left at -1 is not compared).
bool updateMatches(ClassHierarchyNode* node, JNIEnv* env);
// The ClassLoad re-check: takes the pending nodes of the class (dotted or
// internal name) off the list and answers whether the class must be
// retransformed. The caller holds CLASS_LOCK.
bool resolvePendingNodes(JNIEnv* env, const char* className);

// What the natives ask the Java half about one loaded class, collected under
// CLASS_LOCK so that Java is called after the lock (and the map) is left.
struct SubclassQuery {
  std::string origin;                   // the loaded class
  std::vector<std::string> candidates;  // itself, then supertypes depth first (supers before interfaces)
};

enum AnnotationTarget : std::int32_t {
  ANNOTATION_TARGET_METHOD = 0,
  ANNOTATION_TARGET_CLASS = 1,
  ANNOTATION_TARGET_INHERITED = 2,
};

struct AnnotationStep {
  AnnotationTarget target;
  std::string annotation;  // type descriptor
  std::string holder;      // class that carries it (the origin for its own annotations)
};

struct AnnotationQuery {
  std::string origin;
  std::vector<AnnotationStep> steps;  // asked in order; the first recognised one ends the query
};

// One query for every node of the map that is not a JDK or agent class.
std::vector<SubclassQuery> collectSubclassQueries(std::int32_t maximumLength);
std::vector<AnnotationQuery> collectAnnotationQueries(std::int32_t maximumLength, bool withInherited);

SubclassQuery subclassQuery(ClassHierarchyNode* node, std::int32_t maximumLength);
AnnotationQuery annotationQuery(ClassHierarchyNode* node, std::int32_t maximumLength, bool withInherited);

} // namespace mervolant
