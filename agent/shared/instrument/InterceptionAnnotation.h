#pragma once
#include <cstdint>

#include "runtime/Hashtable.h"
#include "runtime/String.h"

namespace mervolant {

// One annotation type, in the descriptor form of RuntimeVisibleAnnotations
// entries (for example "Ljavax/ejb/Stateless;"): a registered interception
// annotation, and also the interned record of an annotation type name that
// class hierarchy nodes point at. Hashed and compared by name, length and the
// methodAnnotation and inherited flags.
struct InterceptionAnnotation {
  const char* name = nullptr;       // owned zero-terminated copy
  std::int32_t length = 0;
  std::uint8_t methodAnnotation = 0; // 1: looked for on methods; 0: on classes
  std::uint8_t passArguments = 0;    // calls receive the annotated method's parameters
  std::uint8_t inherited = 0;        // a class annotation that also counts on supertypes
  std::int32_t id = 0;               // interception id passed to the callee
  std::int32_t hash = 0;             // cached; 0 means not yet computed

  // The Java-style hash of the name, cached.
  std::int32_t hashCode() {
    if (hash == 0) {
      hash = javaStyleHash(0, name, length);
    }
    return hash;
  }
};

// Annotation types by name and flags.
template <class V> using AnnotationNameHashtable = Hashtable<AnnotationNameKeyKind<InterceptionAnnotation>, V>;

} // namespace mervolant
