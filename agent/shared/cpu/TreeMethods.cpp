/*
 * Answers questions about methods, filters and node selections by reading the descriptor, class,
 * session and selection objects directly. Many of the functions accept null and give a neutral
 * answer, but the class-level and package-level lookups, the provider query and the replacement
 * search dereference their argument, so callers check first. Nothing here locks or takes
 * ownership.
 */
#include "cpu/TreeMethods.h"

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/FilterList.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "core/Selections.h"

namespace mervolant {
namespace treemethods {

// -1 stands for a null method as well as for one without a class.
int classKind(const MethodDesc* m) {
  return m != nullptr && m->_class != nullptr ? static_cast<int>(m->_class->_kind) : -1;
}

const char* name(const MethodDesc* m) { return m != nullptr ? m->_name : nullptr; }

// A null method yields 1 here and in the two filter queries below, without any filter being
// consulted.
int treeFilterState(const MethodDesc* m, bool classFolding) {
  return m != nullptr ? m->getFilterState(false, false, classFolding, false) : 1;
}

int strictFilterState(const MethodDesc* m, bool filterKind2) {
  return m != nullptr ? m->getFilterState(false, true, true, filterKind2) : 1;
}

int viewFilterState(const MethodDesc* m, bool filterKind2, ViewFilterProvider* provider, bool clearWithKind2) {
  return m != nullptr ? m->getViewFilterState(true, filterKind2, provider, clearWithKind2) : 1;
}

int providerState(ViewFilterProvider* provider, const MethodDesc* m) { return provider->getFilterState(m); }

// The method must not be null; a null result means it has no class or the class has no such node
// set.
MethodDesc* classLevelMethod(const MethodDesc* m) { return m->_class != nullptr ? m->_class->_classNode : nullptr; }

MethodDesc* packageLevelMethod(const MethodDesc* m) {
  return m->_class != nullptr ? m->_class->_packageNode : nullptr;
}

ViewFilterProvider* defaultProvider() {
  // Made once and never destroyed: views may run while the process ends.
  static ViewFilterProvider* const provider = new ViewFilterProvider();
  // All callers share this one instance, and the language makes its first construction safe across
  // threads.
  return provider;
}

bool classFiltersHaveEntries(ProfilingSession* session) {
  return session != nullptr && session->_classSession != nullptr && session->_classSession->viewFilters().count() > 0;
}

// Special entries alone are enough here, though containsMethod looks only at the ids: such a
// selection has entries yet contains no method.
bool hasEntries(const NodeSelection* s) {
  return s != nullptr && (!s->_methodIds.empty() || !s->_specialEntries.empty());
}

bool hasSpecialEntries(const NodeSelection* s) { return s != nullptr && !s->_specialEntries.empty(); }

bool containsMethod(const NodeSelection* s, const MethodDesc* m) {
  if (s == nullptr || m == nullptr) {
    return false;
  }
  for (std::uint64_t id : s->_methodIds) {
    // Ids are matched against the method's address in a linear scan, so the cost grows with the
    // selection.
    if (id == m->address()) {
      return true;
    }
  }
  return false;
}

// Kind and subtype must both match, and the first match wins: with entries (1, 2) and (1, 3),
// asking for (1, 3) skips the first. Null can mean no match or an entry whose method is null.
MethodDesc* replacement(const NodeSelection* s, int kind, int subtype) {
  for (const NodeSelection::SpecialEntry& e : s->_specialEntries) {
    if (e.kind == kind && e.subtype == subtype) {
      return e.method;
    }
  }
  return nullptr;
}

} // namespace treemethods
} // namespace mervolant
