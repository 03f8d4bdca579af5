#include "core/FilterList.h"

#include <cstdlib>
#include <cstring>

#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "runtime/DataReader.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

namespace {

bool isSeparator(char c) { return c == '.' || c == '/'; }

// A pattern character against a name character (neither a wildcard).
bool sameChar(char p, char n, bool ignoreCase) {
  if (p == n) return true;
  if (ignoreCase && n >= 'A' && n <= 'Z' && p == n - 'A' + 'a') return true;
  return isSeparator(p) && isSeparator(n);
}

int stateOfSign(char sign) {
  switch (sign) {
    case '+': return FILTER_INCLUSIVE;
    case '-': return FILTER_IGNORED;
    default: return FILTER_EXCLUSIVE;
  }
}

bool isLambdaName(const char* name) { return std::strstr(name, "$$Lambda$") != nullptr; }

// The common evaluation of computeFilterState and computeClassFilterState.
// `inclusiveState` and `inclusiveExact` say what an inclusive entry answers
// and how it matches; other entries always match exactly.
int evaluate(const char* name, const char* const* entries, int count, bool ignoreCase, int inclusiveState,
             bool inclusiveExact) {
  int result = FILTER_NONE;
  for (int i = 0; i < count; ++i) {
    const char* entry = entries[i];
    if (entry == nullptr) continue;
    int state = stateOfSign(entry[0]);
    bool inclusive = state == FILTER_INCLUSIVE;
    if (i == 0 && inclusive) result = FILTER_EXCLUSIVE;
    const char* pattern = entry[0] != '\0' ? entry + 1 : entry;
    if (pattern[0] == '\0') continue;
    bool exact = inclusive ? inclusiveExact : true;
    if (wildcardMatch(pattern, name, ignoreCase, exact)) result = inclusive ? inclusiveState : state;
  }
  return result;
}

} // namespace

FilterList::~FilterList() { clear(); }

void FilterList::clear() {
  for (char* e : _entries) std::free(e);
  _entries.clear();
}

void FilterList::read(DataReader& r) {
  clear();
  _ignoreCase = r.readByte() != 0 ? 1 : 0;
  std::int32_t count = r.readInt();
  for (std::int32_t i = 0; i < count && !r.isFailed(); ++i) {
    char* entry = r.readString();
    if (r.isFailed()) {
      std::free(entry);
      break;
    }
    _entries.push_back(entry);
  }
}

bool FilterList::equals(const FilterList* other) const {
  if (other == nullptr) return _entries.empty();
  if (other->_entries.size() != _entries.size() || other->_ignoreCase != _ignoreCase) return false;
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    if (std::strcmp(_entries[i], other->_entries[i]) != 0) return false;
  }
  return true;
}

void deleteFilterList(FilterList* list) { delete list; }

bool wildcardMatch(const char* pattern, const char* name, bool ignoreCase, bool exact) {
  const char* p = pattern;
  const char* n = name;
  // Up to the first '*' the walk is deterministic; a '?' makes the rest of
  // the match exact, and so does any '*'.
  while (*n != '\0' && *p != '*') {
    if (*p == '?') {
      exact = true;
    } else if (!sameChar(*p, *n, ignoreCase)) {
      return *p == '\0' && !exact;
    }
    ++p;
    ++n;
  }
  if (*n == '\0') {
    while (*p == '*') ++p;
    return *p == '\0';
  }
  // From the first '*' on: the whole rest of the name must be matched. Only
  // the last '*' seen needs to be revisited: a later '*' absorbs whatever an
  // earlier one could have, so no backtracking beyond it is needed.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n != '\0') {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      star = p;
      resume = n;
    } else if (*p != '\0' && (*p == '?' || sameChar(*p, *n, ignoreCase))) {
      ++p;
      ++n;
    } else if (star != nullptr) {
      p = star;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

int computeFilterState(const char* className, const FilterList* list) {
  MV_ASSERT_NOT_NULL(className);
  if (isLambdaName(className)) return FILTER_IGNORED;
  if (list == nullptr || list->count() < 1) return FILTER_NONE;
  return evaluate(className, list->entries(), list->count(), list->ignoreCase(), FILTER_INCLUSIVE, true);
}

int computeClassFilterState(const char* className, const char* const* entries, int count, bool qualifiedCheck,
                            int mode, bool ignoreCase) {
  MV_ASSERT_NOT_NULL(className);
  if (isLambdaName(className)) return mode == 2 ? FILTER_LAMBDA : FILTER_IGNORED;
  if (qualifiedCheck && std::strchr(className, '.') == nullptr && std::strchr(className, '/') == nullptr) {
    return FILTER_NONE;
  }
  if (entries == nullptr || count < 1) return FILTER_NONE;
  bool modeOne = mode == 1;
  int result = evaluate(className, entries, count, ignoreCase, modeOne ? FILTER_INCLUSIVE : FILTER_NONE, modeOne);
  if (qualifiedCheck && result != FILTER_IGNORED) {
    static const char kProxy[] = "com/sun/proxy/";
    bool proxy = true;
    for (int i = 0; i < 14; ++i) {
      char c = className[i];
      if (c == '\0' || !(c == kProxy[i] || (isSeparator(c) && isSeparator(kProxy[i])))) {
        proxy = false;
        break;
      }
    }
    if (proxy) return FILTER_NONE;
  }
  return result;
}

int computeMethodFilterState(const FilterList* list, const MethodDesc* method) {
  if (method == nullptr || method->_class == nullptr) return FILTER_NONE;
  const ClassData* owner = method->_class;
  if (owner->_kind == CLASS_KIND_CUMULATED) {
    if (method->_name == nullptr) return FILTER_NONE;
    int s = computeFilterState(method->_name, list);
    const ClassData* display = method->_displayClass;
    if ((s == FILTER_EXCLUSIVE || s == FILTER_IGNORED) && display != nullptr && display->_displayName != nullptr) {
      return computeFilterState(display->_displayName, list);
    }
    return s;
  }
  if (owner->_kind >= CLASS_KIND_FIRST_PSEUDO || owner->_name == nullptr) return FILTER_NONE;
  int s = computeFilterState(owner->_name, list);
  if ((s == FILTER_EXCLUSIVE || s == FILTER_IGNORED) && owner->_displayName != nullptr) {
    return computeFilterState(owner->_displayName, list);
  }
  return s;
}

int ViewFilterProvider::getFilterState(const MethodDesc* method) {
  if (method == nullptr || method->_class == nullptr) return FILTER_NONE;
  std::uint32_t kind = method->_class->_kind;
  if (kind < CLASS_KIND_FIRST_PSEUDO) return method->_class->_viewFilterState;
  if (kind == CLASS_KIND_CUMULATED) return method->_viewFilterState;
  return FILTER_NONE;
}

PayloadClassViewFilterProvider::~PayloadClassViewFilterProvider() { deleteFilterList(_list); }

int PayloadClassViewFilterProvider::getFilterState(const MethodDesc* method) {
  if (method == nullptr || method->_class == nullptr || _list == nullptr || _list->count() == 0) return FILTER_NONE;
  std::uint32_t kind = method->_class->_kind;
  if (kind >= CLASS_KIND_FIRST_PSEUDO && kind != CLASS_KIND_CUMULATED) return FILTER_NONE;
  std::uint32_t b = _cache->find(method);
  if (b != _cache->size()) return _cache->value(b) - 1;
  int s = computeMethodFilterState(_list, method);
  (*_cache)[method] = static_cast<unsigned char>(s + 1);
  return s;
}

void PayloadClassViewFilterProvider::readFilters(DataReader& r) {
  if (r.readBoolean()) {
    auto* fresh = new FilterList();
    fresh->read(r);
    if (_list != nullptr && fresh->equals(_list)) {
      deleteFilterList(fresh);
      return;
    }
    _cache = std::make_unique<Cache>();
    deleteFilterList(_list);
    _list = fresh;
    return;
  }
  if (_list != nullptr && _list->count() > 0) {
    deleteFilterList(_list);
    _list = nullptr;
    _cache = std::make_unique<Cache>();
  }
}

} // namespace mervolant
