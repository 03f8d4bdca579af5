#pragma once

// Selections that view requests carry: which merged-node groups and methods a
// call-tree computation singles out (NodeSelection), and which classes an
// allocation or heap view is restricted to (ClassSelection). Both live for
// one request; the handler that reads them owns them.

#include <cstdint>
#include <vector>

namespace mervolant {

class ClassData;
class ClassProfilingSession;
class DataReader;
class MethodDesc;

// Counts above this are refused: no request of the front end selects more.
constexpr std::int32_t kMaxSelectionCount = 1 << 20;

// Whether a count read from a request may be used: false when the reader has
// failed; a negative count or one above kMaxSelectionCount fails the reader.
bool acceptSelectionCount(DataReader& reader, std::int32_t count);

class NodeSelection {
 public:
  struct SpecialEntry {
    std::int32_t kind;
    std::uint16_t subtype;
    MethodDesc* method;  // the pseudo-method that replaces nodes of the group
  };

  // The special entries (kind, subtype) mapped to the pseudo-methods of the
  // class part, then the raw 8-byte method ids. A negative or huge count
  // fails the reader; every loop stops at the first failed read.
  void read(DataReader& reader, const ClassProfilingSession* part);

  // The pseudo-method slot of a special entry, or -1 when it has none.
  static int slotOf(std::int32_t kind, std::uint16_t subtype);

  std::vector<std::uint64_t> _methodIds;
  std::vector<SpecialEntry> _specialEntries;
};

class ClassSelection {
 public:
  ClassSelection() = default;
  ~ClassSelection() = default;
  ClassSelection(const ClassSelection&) = delete;
  ClassSelection& operator=(const ClassSelection&) = delete;

  // int count, count pairs (unsigned 16-bit type code, raw 8-byte class id),
  // the name prefix and the arrays-by-element-name byte. A negative or huge
  // count fails the reader.
  void read(DataReader& reader);
  bool matchesName(const ClassData* record) const;
  bool matches(const ClassData* record, int typeCode) const;

  std::int32_t count() const { return static_cast<std::int32_t>(_typeCodes.size()); }

  std::vector<std::int32_t> _typeCodes;
  std::vector<std::uint64_t> _classIds;
  std::vector<char> _prefix;  // NUL-terminated
  std::int32_t _prefixLength = 0;
  std::uint8_t _arraysByElementName = 0;
};

} // namespace mervolant
