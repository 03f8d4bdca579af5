#pragma once
#include <cstdint>

namespace mervolant {

class CallStackTree;
class CallStackTreePool;

// Base of the tree visitors that CallStackTree::accept drives.
class CSTVisitor {
 public:
  // On entering a node: true descends into its children.
  virtual bool visit(CallStackTree* node) = 0;
  // After the children (or at once when visit returned false): true unlinks
  // the node from its parent's child list (the visitor then owns it).
  virtual bool leave(CallStackTree* node);

 protected:
  CSTVisitor() = default;
  CSTVisitor(const CSTVisitor&) = default;
  CSTVisitor& operator=(const CSTVisitor&) = default;
  ~CSTVisitor() = default;
};

// The traversal: visit(node); when it is true, each child in list order
// (its next-sibling link read before descending) is accepted in turn and
// unlinked when its accept answers true; then leave(node), whose answer is
// returned. Unlinked children are not freed here. Iterative, whatever the
// depth of the tree.
bool accept(CallStackTree* node, CSTVisitor& visitor);

// Copies a tree into nodes of a target pool. Each copied child list comes
// out in the reverse order (every copy is pushed at the front).
class CopyVisitor : public CSTVisitor {
 public:
  bool visit(CallStackTree* node) override;
  bool leave(CallStackTree* node) override;

  CallStackTree* markedSource = nullptr;  // its copy goes to markedCopy
  CallStackTree* markedCopy = nullptr;
  CallStackTree* currentTarget = nullptr;
  CallStackTreePool* pool = nullptr;
  CallStackTree* rootCopy = nullptr;  // null until the first visit
  bool valuesOff = false;             // copy the structure only
};

// Clears the values of a subtree without freeing timing records: time and
// count 0, the times, counts and flags of a timing record 0; with
// clearAnnotations also the mark and call-site id, otherwise a positive
// call-site id is negated.
class CSTClearVisitor : public CSTVisitor {
 public:
  explicit CSTClearVisitor(bool clear = false) : clearAnnotations(clear) {}
  bool visit(CallStackTree* node) override;

  bool clearAnnotations;
};

} // namespace mervolant
