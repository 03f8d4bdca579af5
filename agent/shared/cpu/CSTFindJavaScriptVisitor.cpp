#include "cpu/CSTFindJavaScriptVisitor.h"

#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "cpu/CallStackTree.h"
#include "cpu/TimingStatistics.h"

namespace mervolant {

namespace {

bool hasData(const CallStackTree* node) {
  if (node->time > 0 || node->count > 0) return true;
  const TimingStatistics* t = node->getTiming();
  return t != nullptr && t->hasValues();
}

bool isScriptMethod(const MethodDesc* m) {
  return m != nullptr && m->_class != nullptr && m->_class->_kind == CLASS_KIND_SPLIT_SCRIPT;
}

} // namespace

bool CSTFindJavaScriptVisitor::counts(const CallStackTree* node) const {
  for (const CallStackTree* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
    const MethodDesc* m = child->method;
    const int state = m != nullptr && m->_class != nullptr ? m->getFilterState(false, false, true, false) : 1;
    const bool accepted =
        state == 0 || (state == 1 && SpecialLine::isSpecial(node->line) && _dynamicInstrumentation);
    if (accepted && hasData(child)) return true;
    if (child->hasVisibleDescendant(nullptr, _dynamicInstrumentation, true, true, accepted)) return true;
  }
  return _allUrls && hasData(node);
}

bool CSTFindJavaScriptVisitor::visit(CallStackTree* node) {
  MethodDesc* m = node->method;
  if (!isScriptMethod(m) || _found.find(m) != _found.size()) return true;
  if (!counts(node)) return true;
  if (_found.insert(m).second == ulib::kNotStored) ulib::reportHashmapError(6);
  _added.push_back(m);
  return false;
}

} // namespace mervolant
