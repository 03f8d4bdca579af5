#pragma once
// What the tree operations ask of the class and method registry, in one
// place: a method's class kind, name, filter states and class-level and
// package-level pseudo-methods, the answers of a view filter provider and of
// a node selection.
#include <cstdint>

namespace mervolant {

class MethodDesc;
class NodeSelection;
class ProfilingSession;
class ViewFilterProvider;

namespace treemethods {

// The kind of the method's class; -1 for a null method or one without class.
int classKind(const MethodDesc* m);
// Kinds 50 to 53: the annotation and split pseudo-classes.
inline bool isSpecialClassKind(int kind) { return kind >= 50 && kind <= 53; }
// The method's name (null when it has none).
const char* name(const MethodDesc* m);

// The filter state of the operations that look through filtered children:
// 0 shown, 1 filtered, 2 (with classFolding) filtered and folded into its
// class; 1 for a null method.
int treeFilterState(const MethodDesc* m, bool classFolding);
// The strict filter state of merging (special pseudo-classes count as
// filtered; with filterKind2 also net-I/O methods).
int strictFilterState(const MethodDesc* m, bool filterKind2);
// The view filter state of merging, with the provider's answer.
int viewFilterState(const MethodDesc* m, bool filterKind2, ViewFilterProvider* provider, bool clearWithKind2);
// The provider's answer for the method (0 = no opinion, 3 = shown).
int providerState(ViewFilterProvider* provider, const MethodDesc* m);

// The pseudo-methods of the method's class that stand for the class and its package.
MethodDesc* classLevelMethod(const MethodDesc* m);
MethodDesc* packageLevelMethod(const MethodDesc* m);

// The process-wide default view filter provider.
ViewFilterProvider* defaultProvider();
// Whether the class filter list of the session's class part has entries.
bool classFiltersHaveEntries(ProfilingSession* session);

// Node selections.
bool hasEntries(const NodeSelection* s);
bool hasSpecialEntries(const NodeSelection* s);
bool containsMethod(const NodeSelection* s, const MethodDesc* m);
// The replacement method of the special entry with this class kind and
// subtype, or null.
MethodDesc* replacement(const NodeSelection* s, int classKind, int subtype);

} // namespace treemethods

} // namespace mervolant
