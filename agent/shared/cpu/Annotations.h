#pragma once
#include <cstdint>
#include <vector>

#include "runtime/LongHashtable.h"

namespace mervolant {

class CallStackTree;
class DataWriter;

// One probe annotation of a view node: flag 0 for a call-site mark (payload
// id), 1 for a probe call-site id.
struct Annotation {
  std::uint8_t flag;
  std::int32_t id;

  bool operator==(const Annotation& o) const { return flag == o.flag && id == o.id; }
};

using AnnotationList = std::vector<Annotation>;
// Node (by address) to its annotation list; the lists belong to the map's owner.
using AnnotationMap = LongHashtable<AnnotationList*>;

// Appends the annotation unless an equal one is present.
inline void addAnnotation(AnnotationList& list, Annotation a) {
  for (const Annotation& x : list) {
    if (x == a) {
      return;
    }
  }
  list.push_back(a);
}

// Frees every list of the map and empties it.
inline void clearAnnotationMap(AnnotationMap& map) { map.clearAndDeleteValues(); }

// The probe payload bytes of view nodes, which the Java half supplies. Each
// answers whether the Java half gave bytes; the view writer closes an empty
// answer with two bytes 0.
class ViewPayloadSource {
 public:
  // The node's payload list in the form the front end reads.
  virtual bool writeNodePayloads(DataWriter& writer, const CallStackTree* node, const AnnotationList& list) = 0;
  // The probe tree of a marked node.
  virtual bool writeProbeTreeBytes(DataWriter& writer, const CallStackTree* node) = 0;

 protected:
  ~ViewPayloadSource() = default;
};

} // namespace mervolant
