#pragma once
#include <vector>

#include "cpu/CSTVisitor.h"
#include "runtime/OpenHashMap.h"

namespace mervolant {

class CallStackTree;
class MethodDesc;

// Finds the script-split pseudo-methods (class kind 53) of a tree that have
// data below them: a node of such a method not found yet counts when one of
// its children shows data (a shown child with values of its own, or any
// child with a visible descendant that has values), or, with allUrls, when
// the node itself has values. Each method found goes into `found` and is
// appended to `added`; the search does not descend below a counted node.
class CSTFindJavaScriptVisitor : public CSTVisitor {
 public:
  CSTFindJavaScriptVisitor(ulib::open_hash_set<const MethodDesc*>& found, std::vector<MethodDesc*>& added,
                           bool allUrls, bool dynamicInstrumentation)
      : _found(found), _added(added), _allUrls(allUrls), _dynamicInstrumentation(dynamicInstrumentation) {}

  bool visit(CallStackTree* node) override;

 private:
  bool counts(const CallStackTree* node) const;

  ulib::open_hash_set<const MethodDesc*>& _found;
  std::vector<MethodDesc*>& _added;
  bool _allUrls;
  bool _dynamicInstrumentation;
};

} // namespace mervolant
