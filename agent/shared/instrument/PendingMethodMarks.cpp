#include "instrument/PendingMethodMarks.h"

namespace mervolant {

PendingMethodMarks::Mark& PendingMethodMarks::markOf(MethodRecord method) {
  for (Mark& m : _marks) {
    if (m.method == method) return m;
  }
  _marks.push_back(Mark{method, 0, false, false});
  return _marks.back();
}

void PendingMethodMarks::setFlags(MethodRecord method, std::uint8_t flags) {
  if (method == nullptr) return;
  Mark& m = markOf(method);
  m.flags = flags;
  m.hasFlags = true;
}

void PendingMethodMarks::setWrapped(MethodRecord method) {
  if (method != nullptr) markOf(method).wrapped = true;
}

bool PendingMethodMarks::isWrapped(MethodRecord method) const {
  for (const Mark& m : _marks) {
    if (m.method == method) return m.wrapped;
  }
  return false;
}

void PendingMethodMarks::commit(InstrumentationRecords& records) {
  for (const Mark& m : _marks) {
    if (m.hasFlags) records.setInstrumentationFlags(m.method, m.flags);
    if (m.wrapped) records.setWrappedNative(m.method);
  }
  _marks.clear();
}

} // namespace mervolant
