#include "instrument/ClassHierarchy.h"

#include <cstring>
#include <vector>

#include "core/ClassData.h"
#include "instrument/AnnotationInstrumentation.h"
#include "instrument/Interception.h"
#include "instrument/InterceptionAnnotation.h"
#include "instrument/InterceptionRegistry.h"
#include "runtime/MethodKey.h"
#include "runtime/String.h"
#include "tessaformc/structures/ClassFile_tf.h"

namespace mervolant {

namespace {

// Never destroyed: the load hook may run until the process ends.
ClassNameHashtable<ClassHierarchyNode*>& gClassHierarchyMap = *new ClassNameHashtable<ClassHierarchyNode*>();
std::vector<ClassHierarchyNode*>& gPendingHierarchyNodes = *new std::vector<ClassHierarchyNode*>();
AnnotationNameHashtable<InterceptionAnnotation*>& gAnnotationNameMap =
    *new AnnotationNameHashtable<InterceptionAnnotation*>();

// The nodes a walk has entered. Hierarchies are shallow, so the first nodes
// sit in a fixed array and the walks of the class-load hook allocate nothing;
// only a class with very many supertypes spills into the vector.
class Visited {
 public:
  // False when the node was entered before (a supertype cycle or a shared
  // interface).
  bool add(const ClassHierarchyNode* node) {
    for (std::size_t i = 0; i < inlineCount_; ++i) {
      if (inline_[i] == node) return false;
    }
    for (const ClassHierarchyNode* n : spill_) {
      if (n == node) return false;
    }
    if (inlineCount_ < kInline) {
      inline_[inlineCount_++] = node;
    } else {
      spill_.push_back(node);
    }
    return true;
  }

 private:
  static constexpr std::size_t kInline = 32;
  const ClassHierarchyNode* inline_[kInline];
  std::size_t inlineCount_ = 0;
  std::vector<const ClassHierarchyNode*> spill_;
};

bool sameName(const char* a, std::int32_t aLength, const char* b, std::int32_t bLength) {
  if (aLength != bLength) return false;
  for (std::int32_t i = 0; i < aLength; ++i) {
    char x = a[i] == '.' ? '/' : a[i];
    char y = b[i] == '.' ? '/' : b[i];
    if (x != y) return false;
  }
  return true;
}

bool completeWalk(ClassHierarchyNode* node, Visited& visited) {
  if (node == nullptr || !node->known) return false;
  if (!visited.add(node)) return true;  // already being checked further up
  // A known class without a super is java.lang.Object or an interface whose
  // record came through JNI, which gives interfaces no superclass.
  if (node->superNode != nullptr && !completeWalk(node->superNode, visited)) return false;
  for (ClassHierarchyNode* i : node->interfaceNodes) {
    if (!completeWalk(i, visited)) return false;
  }
  return true;
}

bool subclassWalk(ClassHierarchyNode* node, const char* name, std::int32_t length, Visited& visited) {
  if (node == nullptr || !visited.add(node)) return false;
  if (sameName(node->name, node->nameLength, name, length)) return true;
  if (subclassWalk(node->superNode, name, length, visited)) return true;
  for (ClassHierarchyNode* i : node->interfaceNodes) {
    if (subclassWalk(i, name, length, visited)) return true;
  }
  return false;
}

void subclassCandidates(ClassHierarchyNode* node, std::int32_t maximumLength, std::vector<std::string>* out,
                        Visited& visited) {
  if (node == nullptr || !visited.add(node)) return;
  if (node->nameLength <= maximumLength) out->emplace_back(node->name, std::size_t(node->nameLength));
  subclassCandidates(node->superNode, maximumLength, out, visited);
  for (ClassHierarchyNode* i : node->interfaceNodes) subclassCandidates(i, maximumLength, out, visited);
}

void addSteps(const std::vector<InterceptionAnnotation*>* list, AnnotationTarget target, const std::string& holder,
              std::int32_t maximumLength, std::vector<AnnotationStep>* out) {
  if (list == nullptr) return;
  for (const InterceptionAnnotation* a : *list) {
    if (a == nullptr || a->length > maximumLength) continue;
    out->push_back(AnnotationStep{target, std::string(a->name, std::size_t(a->length)), holder});
  }
}

void inheritedSteps(ClassHierarchyNode* node, std::int32_t maximumLength, std::vector<AnnotationStep>* out,
                    Visited& visited) {
  if (node == nullptr || !visited.add(node)) return;
  addSteps(node->classAnnotations, ANNOTATION_TARGET_INHERITED, std::string(node->name, std::size_t(node->nameLength)),
           maximumLength, out);
  inheritedSteps(node->superNode, maximumLength, out, visited);
  for (ClassHierarchyNode* i : node->interfaceNodes) inheritedSteps(i, maximumLength, out, visited);
}


struct MatchWalk {
  JNIEnv* env;
  AnnotationNameHashtable<InterceptionAnnotation*>* annotations;
  StringHashtable<std::vector<Interception*>*>* classInterceptions;
  AnnotationMatches* annotationMatches;
  InterceptionMatches* interceptionMatches;
  ClassHierarchyNode* origin;
  Visited visited;

  void annotation(InterceptionAnnotation* found, ClassHierarchyNode* node) {
    if (found != nullptr && askAnnotationMatch(env, found->id, node->name, origin->name)) {
      annotationMatches->insert({found->id, AnnotationMatch{found, node}});
    }
  }

  // The public instance methods of the loaded class, for a subtype
  // interception that covers no methods yet.
  static MethodKeySet* publicMethods(tessaform::ClassFile* classFile) {
    auto* keys = new MethodKeySet();
    for (tessaform::MethodInfo* m : classFile->methods) {
      const std::uint8_t* name = m->getName();
      const std::uint8_t* descriptor = m->getDescriptor();
      if ((m->access_flags & 0x1) == 0 || (m->access_flags & 0x8) != 0 || name == nullptr || descriptor == nullptr ||
          m->getNameLength() == 0 || name[0] == '<') {
        continue;
      }
      std::string n(reinterpret_cast<const char*>(name), std::size_t(m->getNameLength()));
      std::string d(reinterpret_cast<const char*>(descriptor), std::size_t(m->getDescriptorLength()));
      MethodKey* key = createMethodKey(n.c_str(), d.c_str());
      if (keys->containsKey(key)) {
        destroyMethodKey(key);
      } else {
        keys->put(key, key);
      }
    }
    return keys;
  }

  bool interceptionApplies(Interception* i, bool first, tessaform::ClassFile* classFile) {
    if ((i->flags & INTERCEPT_ANY_SUBTYPES) == 0) {
      if ((i->flags & INTERCEPT_ASK_JAVA) != 0) return askInterceptionMatch(env, i->id, origin->name);
      return first;
    }
    if (i->methodKeys == nullptr) {
      if (classFile == nullptr) return false;
      i->methodKeys = publicMethods(classFile);
    }
    return askInterceptionMatch(env, i->id, origin->name);
  }

  void walk(ClassHierarchyNode* node, tessaform::ClassFile* classFile) {
    if (node == nullptr || !visited.add(node)) return;
    bool first = node == origin;
    if (node->classAnnotations != nullptr && annotations != nullptr && annotationMatches != nullptr) {
      for (InterceptionAnnotation* record : *node->classAnnotations) {
        if (record == nullptr) continue;
        if (first) annotation(annotations->get(record), node);
        InterceptionAnnotation key;
        key.name = record->name;
        key.length = record->length;
        key.inherited = 1;
        annotation(annotations->get(&key), node);
      }
    }
    if (classInterceptions != nullptr && interceptionMatches != nullptr) {
      String key(node->name, node->nameLength);
      std::vector<Interception*>* list = classInterceptions->get(&key);
      if (list != nullptr) {
        for (Interception* i : *list) {
          if (interceptionApplies(i, first, classFile)) interceptionMatches->insert({i->id, i});
        }
      }
    }
    walk(node->superNode, nullptr);
    for (ClassHierarchyNode* i : node->interfaceNodes) walk(i, nullptr);
  }
};

} // namespace

ClassNameHashtable<ClassHierarchyNode*>& classHierarchyMap() { return gClassHierarchyMap; }
std::vector<ClassHierarchyNode*>& pendingHierarchyNodes() { return gPendingHierarchyNodes; }
AnnotationNameHashtable<InterceptionAnnotation*>& annotationNameMap() { return gAnnotationNameMap; }

ClassHierarchyNode* findOrCreateHierarchyNode(const char* name, std::int32_t length) {
  if (name == nullptr || length < 0) return nullptr;
  // The lookup key borrows the name; its own buffer is kept aside meanwhile.
  static ClassHierarchyNode& key = *new ClassHierarchyNode("", 0);
  char* own = key.name;
  key.name = const_cast<char*>(name);
  key.nameLength = length;
  key.hash = 0;
  ClassHierarchyNode* node = gClassHierarchyMap.get(&key);
  key.name = own;
  key.nameLength = 0;
  if (node == nullptr) {
    node = new ClassHierarchyNode(name, length);
    gClassHierarchyMap.put(node, node);
  }
  return node;
}

InterceptionAnnotation* internAnnotationName(const char* name, std::int32_t length, bool methodAnnotation) {
  InterceptionAnnotation key;
  key.name = name;
  key.length = length;
  key.methodAnnotation = methodAnnotation ? 1 : 0;
  InterceptionAnnotation* record = gAnnotationNameMap.get(&key);
  if (record != nullptr) return record;
  char* copy = new char[std::size_t(length) + 1];
  std::memcpy(copy, name, std::size_t(length));
  copy[length] = '\0';
  record = new InterceptionAnnotation();
  record->name = copy;
  record->length = length;
  record->methodAnnotation = key.methodAnnotation;
  gAnnotationNameMap.put(record, record);
  return record;
}

void recordClassFile(ClassHierarchyNode* node, tessaform::ClassFile* classFile) {
  node->known = true;
  if (!classFile->_classAnnotationNames.empty()) {
    if (node->classAnnotations == nullptr) {
      node->classAnnotations = new std::vector<InterceptionAnnotation*>();
    } else {
      node->classAnnotations->clear();
    }
    for (const tessaform::ConstantUtf8Info* type : classFile->_classAnnotationNames) {
      if (type == nullptr) continue;
      node->classAnnotations->push_back(
          internAnnotationName(reinterpret_cast<const char*>(type->_bytes), type->length));
    }
  }
  if (classFile->super_class != 0) {
    tessaform::ConstantUtf8Info* super = classFile->getClassNameUtf8(classFile->super_class);
    if (super != nullptr) {
      node->superNode = findOrCreateHierarchyNode(reinterpret_cast<const char*>(super->_bytes), super->length);
    }
  }
  node->interfaceNodes.clear();
  for (std::uint32_t index : classFile->interfaces) {
    tessaform::ConstantUtf8Info* name = classFile->getClassNameUtf8(index);
    if (name == nullptr) continue;
    node->interfaceNodes.push_back(findOrCreateHierarchyNode(reinterpret_cast<const char*>(name->_bytes), name->length));
  }
}

void recordClassData(ClassHierarchyNode* node, const ClassData* record) {
  node->known = true;
  const ClassData* super = record->_superClassClassData;
  if (super != nullptr && super->_name != nullptr) {
    node->superNode = findOrCreateHierarchyNode(super->_name, std::int32_t(std::strlen(super->_name)));
  }
  node->interfaceNodes.clear();
  for (const ClassData* i : record->_interfaces) {
    if (i == nullptr || i->_name == nullptr) continue;
    node->interfaceNodes.push_back(findOrCreateHierarchyNode(i->_name, std::int32_t(std::strlen(i->_name))));
  }
}

bool isComplete(ClassHierarchyNode* node) {
  Visited visited;
  return completeWalk(node, visited);
}

bool isSubclassOf(ClassHierarchyNode* node, const char* name) {
  if (name == nullptr) return false;
  Visited visited;
  return subclassWalk(node, name, std::int32_t(std::strlen(name)), visited);
}

void clearPendingSuperNames(ClassHierarchyNode* node) {
  delete node->pendingSuperNames;
  node->pendingSuperNames = nullptr;
}

void setPendingSuperNames(ClassHierarchyNode* node, const std::vector<const char*>& names) {
  clearPendingSuperNames(node);
  node->pendingSuperNames = new std::vector<std::string>();
  for (const char* n : names) {
    if (n != nullptr) node->pendingSuperNames->emplace_back(n);
  }
}

bool checkPendingSuperNames(ClassHierarchyNode* node) {
  bool hit = false;
  if (node->pendingSuperNames != nullptr) {
    for (const std::string& n : *node->pendingSuperNames) {
      if (isSubclassOf(node, n.c_str())) {
        hit = true;
        break;
      }
    }
  }
  clearPendingSuperNames(node);
  return hit;
}

void setMethodAnnotations(ClassHierarchyNode* node, const std::vector<InterceptionAnnotation*>& annotations) {
  if (node->methodAnnotations == nullptr) node->methodAnnotations = new std::vector<InterceptionAnnotation*>();
  *node->methodAnnotations = annotations;
}

bool isJdkOrAgentClass(const ClassHierarchyNode* node) {
  static const char* const kPrefixes[] = {"java/", "javax/", "jdk/", "com/mervolant/agent/", "com/mervolant/api/",
                                          "com/halvorin/agent"};
  for (const char* prefix : kPrefixes) {
    std::size_t n = std::strlen(prefix);
    if (std::size_t(node->nameLength) >= n && std::strncmp(node->name, prefix, n) == 0) return true;
  }
  return false;
}

void collectInterceptedMethods(ClassHierarchyNode* node, JNIEnv* env, tessaform::ClassFile* classFile,
                               AnnotationNameHashtable<InterceptionAnnotation*>* annotations,
                               StringHashtable<std::vector<Interception*>*>* classInterceptions,
                               AnnotationMatches* annotationMatches, InterceptionMatches* interceptionMatches) {
  if (node == nullptr) return;
  MatchWalk walk{env, annotations, classInterceptions, annotationMatches, interceptionMatches, node, {}};
  walk.walk(node, classFile);
}

bool updateMatches(ClassHierarchyNode* node, JNIEnv* env) {
  // A counter left at -1 was not stored and is not compared: interfaces get
  // no class-annotation matches, so theirs stays -1.
  bool annotationsStored = node->annotationMatchCount != -1;
  bool interceptionsStored = node->interceptionMatchCount != -1;
  if (!annotationsStored && !interceptionsStored) return false;
  AnnotationMatches annotations;
  InterceptionMatches interceptions;
  collectInterceptedMethods(node, env, nullptr, annotationsStored ? &interceptionAnnotationMap() : nullptr,
                            interceptionsStored ? &classInterceptionMap() : nullptr,
                            annotationsStored ? &annotations : nullptr, interceptionsStored ? &interceptions : nullptr);
  return (annotationsStored && std::int32_t(annotations.size()) != node->annotationMatchCount) ||
         (interceptionsStored && std::int32_t(interceptions.size()) != node->interceptionMatchCount);
}

bool resolvePendingNodes(JNIEnv* env, const char* className) {
  if (className == nullptr) return false;
  std::int32_t length = std::int32_t(std::strlen(className));
  bool retransform = false;
  std::size_t kept = 0;
  // Nodes are taken off the list first: the Java calls of the checks may load
  // classes, whose transformation appends to it.
  std::vector<ClassHierarchyNode*> taken;
  for (ClassHierarchyNode* node : gPendingHierarchyNodes) {
    if (sameName(node->name, node->nameLength, className, length)) {
      taken.push_back(node);
    } else {
      gPendingHierarchyNodes[kept++] = node;
    }
  }
  gPendingHierarchyNodes.resize(kept);
  for (ClassHierarchyNode* node : taken) {
    if (checkPendingSuperNames(node)) {
      retransform = true;
    } else if (!retransform && updateMatches(node, env)) {
      retransform = true;
    }
  }
  return retransform;
}

SubclassQuery subclassQuery(ClassHierarchyNode* node, std::int32_t maximumLength) {
  SubclassQuery query;
  query.origin.assign(node->name, std::size_t(node->nameLength));
  Visited visited;
  subclassCandidates(node, maximumLength, &query.candidates, visited);
  return query;
}

AnnotationQuery annotationQuery(ClassHierarchyNode* node, std::int32_t maximumLength, bool withInherited) {
  AnnotationQuery query;
  query.origin.assign(node->name, std::size_t(node->nameLength));
  addSteps(node->methodAnnotations, ANNOTATION_TARGET_METHOD, query.origin, maximumLength, &query.steps);
  addSteps(node->classAnnotations, ANNOTATION_TARGET_CLASS, query.origin, maximumLength, &query.steps);
  if (withInherited) {
    Visited visited;
    inheritedSteps(node, maximumLength, &query.steps, visited);
  }
  return query;
}

std::vector<SubclassQuery> collectSubclassQueries(std::int32_t maximumLength) {
  std::vector<SubclassQuery> queries;
  for (auto en = gClassHierarchyMap.enumerator(); en.hasMoreElements();) {
    ClassHierarchyNode* node = en.nextElement()->value;
    if (node != nullptr && !isJdkOrAgentClass(node)) queries.push_back(subclassQuery(node, maximumLength));
  }
  return queries;
}

std::vector<AnnotationQuery> collectAnnotationQueries(std::int32_t maximumLength, bool withInherited) {
  std::vector<AnnotationQuery> queries;
  for (auto en = gClassHierarchyMap.enumerator(); en.hasMoreElements();) {
    ClassHierarchyNode* node = en.nextElement()->value;
    if (node != nullptr && !isJdkOrAgentClass(node)) {
      AnnotationQuery q = annotationQuery(node, maximumLength, withInherited);
      if (!q.steps.empty()) queries.push_back(std::move(q));
    }
  }
  return queries;
}

} // namespace mervolant
