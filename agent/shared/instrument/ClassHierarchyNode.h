#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/Hashtable.h"

namespace mervolant {

struct InterceptionAnnotation;

// The instrumentation's record of one class in the type hierarchy, one per
// internal class name, linked to the nodes of its superclass and interfaces.
// Allocated once and kept for the life of the process.
class ClassHierarchyNode {
public:
  ClassHierarchyNode* superNode = nullptr;             // null for java/lang/Object and until known
  std::vector<ClassHierarchyNode*> interfaceNodes;     // direct interfaces, in class-file order
  bool known = false;                                  // the class itself has been recorded
  char* name = nullptr;                                // internal name ('/' separators), owned, zero-terminated
  std::int32_t nameLength = 0;
  std::int32_t hash = 0;                               // cached name hash ('.' as '/'); 0 = not computed
  std::int32_t annotationMatchCount = -1;              // class-annotation matches at load time; -1 when none stored
  std::int32_t interceptionMatchCount = -1;            // class-interception matches at load time; -1 when none stored
  std::vector<std::string>* pendingSuperNames = nullptr;           // undecided interception targets (copies)
  std::vector<InterceptionAnnotation*>* classAnnotations = nullptr;  // interned RuntimeVisibleAnnotations types
  std::vector<InterceptionAnnotation*>* methodAnnotations = nullptr; // interned types found on its methods

  // Copies `length` bytes of `className`, turning every '.' into '/'.
  ClassHierarchyNode(const char* className, std::int32_t length)
      : name(new char[static_cast<std::size_t>(length < 0 ? 0 : length) + 1]),
        nameLength(length < 0 ? 0 : length) {
    for (std::int32_t i = 0; i < nameLength; ++i) {
      name[i] = className[i] == '.' ? '/' : className[i];
    }
    name[nameLength] = '\0';
  }

  ClassHierarchyNode(const ClassHierarchyNode&) = delete;
  ClassHierarchyNode& operator=(const ClassHierarchyNode&) = delete;

  ~ClassHierarchyNode() {
    delete[] name;
    delete pendingSuperNames;
    delete classAnnotations;
    delete methodAnnotations;
  }
};

// Hierarchy nodes by internal class name ('.' and '/' alike).
template <class V> using ClassNameHashtable = Hashtable<ClassNameKeyKind<ClassHierarchyNode>, V>;

} // namespace mervolant
