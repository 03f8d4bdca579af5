/*
 * Reads the selections of a view request and tests classes against them. The read methods take
 * values in stream order and check every count before looping on it. Special entries are turned
 * into pseudo-methods while reading, whereas class selections keep raw codes and ids that the
 * match methods compare later.
 */
#include "core/Selections.h"

#include <cstdlib>
#include <cstring>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "runtime/DataReader.h"

namespace mervolant {

bool acceptSelectionCount(DataReader& r, std::int32_t count) {
  if (r.isFailed()) return false;
  if (count < 0 || count > kMaxSelectionCount) {
    r.setFailed();
    return false;
  }
  return true;
}

int NodeSelection::slotOf(std::int32_t kind, std::uint16_t subtype) {
  switch (kind) {
    case CLASS_KIND_ANNOTATION:
      // Subtypes 0 to 6 are their own slot and 20 and above share slot 1, so 3 gives 3 and 25
      // gives 1; 7 to 19 have no slot.
      if (subtype <= 6) return subtype;
      return subtype >= 20 ? 1 : -1;
    case CLASS_KIND_SPLIT_FILTERED: return 7;
    case CLASS_KIND_SPLIT_UNFILTERED: return 8;
    case CLASS_KIND_SPLIT_SCRIPT: return 9;
    default: return -1;
  }
}

void NodeSelection::read(DataReader& r, const ClassProfilingSession* part) {
  _specialEntries.clear();
  std::int32_t n = r.readInt();
  if (!acceptSelectionCount(r, n)) return;
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t kind = r.readInt();
    auto subtype = static_cast<std::uint16_t>(r.readShort());
    if (r.isFailed()) return;
    int slot = slotOf(kind, subtype);
    // An entry without a slot or pseudo-method is left out, but its kind and subtype are already
    // consumed, so the next entry is still read from the right place.
    MethodDesc* method = slot >= 0 && part != nullptr ? part->mergedNodeMethod(slot) : nullptr;
    if (method != nullptr) _specialEntries.push_back(SpecialEntry{kind, subtype, method});
  }
  _methodIds.clear();
  std::int32_t m = r.readInt();
  if (r.isFailed() || m < 1) return;
  if (!acceptSelectionCount(r, m)) return;
  for (std::int32_t i = 0; i < m; ++i) {
    std::int64_t id = r.readRawLong();
    if (r.isFailed()) return;
    _methodIds.push_back(static_cast<std::uint64_t>(id));
  }
}

void ClassSelection::read(DataReader& r) {
  _typeCodes.clear();
  _classIds.clear();
  std::int32_t count = r.readInt();
  if (!acceptSelectionCount(r, count)) return;
  for (std::int32_t i = 0; i < count; ++i) {
    auto code = static_cast<std::uint16_t>(r.readShort());
    std::int64_t id = r.readRawLong();
    if (r.isFailed()) return;
    _typeCodes.push_back(code);
    _classIds.push_back(static_cast<std::uint64_t>(id));
  }
  char* prefix = r.readString();
  _prefixLength = static_cast<std::int32_t>(std::strlen(prefix));
  // The extra character copies the terminating NUL, which lets matchesName use the data as a C
  // string.
  _prefix.assign(prefix, prefix + _prefixLength + 1);
  std::free(prefix);
  _arraysByElementName = r.readByte() != 0 ? 1 : 0;
}

bool ClassSelection::matchesName(const ClassData* record) const {
  if (record == nullptr || record->_name == nullptr) return false;
  const char* name = record->_name;
  const char* prefix = _prefix.empty() ? "" : _prefix.data();
  int d = record->_arrayDimensions;
  if (d > 0) {
    if (!_arraysByElementName) return false;
    if (std::strlen(name) < static_cast<std::size_t>(d) + 1) return false;
    // Skips one character per dimension and one more: [[Ljava/lang/String; with two dimensions is
    // compared from java/lang/String; on.
    name += d + 1;
  }
  return std::strncmp(name, prefix, static_cast<std::size_t>(_prefixLength)) == 0;
}

bool ClassSelection::matches(const ClassData* record, int typeCode) const {
  if (_typeCodes.empty()) {
    // Without type codes and prefix nothing is restricted, so even a null record matches.
    if (_prefixLength == 0) return true;
    return record != nullptr && matchesName(record);
  }
  // Primitive arrays are decided by type code alone; the record is not looked at and may be null.
  if (typeCode >= ARRAY_TYPE_FIRST_PRIMITIVE && typeCode <= ARRAY_TYPE_LAST_PRIMITIVE) {
    for (std::int32_t code : _typeCodes) {
      if (code == typeCode) return true;
    }
    return false;
  }
  if (record == nullptr) return false;
  // A class id is the address of its ClassData record, so equal ids mean the same record.
  auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record));
  for (std::uint64_t id : _classIds) {
    if (id == address) return true;
  }
  return false;
}

} // namespace mervolant
