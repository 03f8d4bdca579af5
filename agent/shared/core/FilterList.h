#pragma once

// Lists of class-name patterns and their evaluation into filter states:
// 0 no filter applies, 1 exclusive, 2 ignored, 3 inclusive, 4 (lambda mode
// only) a lambda class. Each entry is a sign character ('+' inclusive, '-'
// ignored, any other exclusive) followed by a pattern with '*' and '?'.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/OpenHashMap.h"

namespace mervolant {

class DataReader;
class MethodDesc;

enum FilterState : int {
  FILTER_NONE = 0,
  FILTER_EXCLUSIVE = 1,
  FILTER_IGNORED = 2,
  FILTER_INCLUSIVE = 3,
  FILTER_LAMBDA = 4,
};

class FilterList {
 public:
  FilterList() = default;
  ~FilterList();
  FilterList(const FilterList&) = delete;
  FilterList& operator=(const FilterList&) = delete;

  // Replaces the entries by the stream form: byte ignore case, int count,
  // count strings. Reading stops at the first failed read.
  void read(DataReader& reader);
  // A null list equals a list without entries.
  bool equals(const FilterList* other) const;
  void clear();

  std::int32_t count() const { return static_cast<std::int32_t>(_entries.size()); }
  const char* const* entries() const { return _entries.data(); }
  bool ignoreCase() const { return _ignoreCase != 0; }
  // Takes ownership of a malloc'd entry.
  void add(char* entry) { _entries.push_back(entry); }
  void setIgnoreCase(bool on) { _ignoreCase = on ? 1 : 0; }

 private:
  std::vector<char*> _entries;  // owned (malloc)
  std::uint8_t _ignoreCase = 0;
};

void deleteFilterList(FilterList* list);

// Matches a class name against a pattern: '*' any run, '?' any one
// character, '.' and '/' alike; with ignore case an upper-case letter of the
// name also matches its lower case in the pattern. Unless `exact`, a
// pattern that matches a prefix of the name (before any wildcard) matches.
// Runs in O(pattern x name) at worst, without recursion.
bool wildcardMatch(const char* pattern, const char* name, bool ignoreCase, bool exact);

// The state of a class name under a list: the last matching entry decides;
// a list that begins with an inclusive entry excludes what it does not
// include; lambda classes are ignored.
int computeFilterState(const char* className, const FilterList* list);

// The evaluation used by the instrumentation: mode 1 lets inclusive entries
// answer 3 (exact), the other modes let them answer 0 (as prefix too); mode 2
// answers 4 for lambda classes; the qualified check answers 0 for classes of
// the default package and of com/sun/proxy/.
int computeClassFilterState(const char* className, const char* const* entries, int count, bool qualifiedCheck,
                            int mode, bool ignoreCase);

// The state of a method record (class nodes and package nodes by their own
// name, ordinary classes by class name, a display name deciding for filtered
// names).
int computeMethodFilterState(const FilterList* list, const MethodDesc* method);

// What the call-tree merge asks per method; the base is the session's
// default provider.
class ViewFilterProvider {
 public:
  virtual ~ViewFilterProvider() = default;
  virtual int getFilterState(const MethodDesc* method);
};

// The provider of payload views: a list sent with the request and a cache of
// the states computed under it.
class PayloadClassViewFilterProvider : public ViewFilterProvider {
 public:
  PayloadClassViewFilterProvider() = default;
  ~PayloadClassViewFilterProvider() override;
  int getFilterState(const MethodDesc* method) override;
  // Boolean, then (when true) a list; an equal list keeps the cache.
  void readFilters(DataReader& reader);
  const FilterList* list() const { return _list; }

 private:
  using Cache = ulib::open_hash_map<const MethodDesc*, unsigned char>;
  FilterList* _list = nullptr;  // owned
  // State + 1 per method (0: not computed); replaced to forget all entries.
  std::unique_ptr<Cache> _cache = std::make_unique<Cache>();
};

} // namespace mervolant
