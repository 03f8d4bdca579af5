#include "cpu/LineNumbers.h"

#include <mutex>
#include <unordered_map>

#include "core/StartupState.h"

namespace mervolant {

namespace {

struct LineTable {
  jint count = 0;
  jvmtiLineNumberEntry* entries = nullptr;  // JVMTI memory, kept; null: no table
};

// Filled by the sampler, the thread dumps and the stack captures at once:
// guarded by a mutex of its own, taken only while a table is looked up.
// Never destroyed (used until the process ends).
std::mutex& cacheMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::unordered_map<jmethodID, LineTable>& cache() {
  static auto* c = new std::unordered_map<jmethodID, LineTable>();
  return *c;
}

} // namespace

std::int32_t lineOfLocation(const jvmtiLineNumberEntry* table, jint count, jlocation location) {
  if (table == nullptr || count <= 0) return 0;
  jint i = 1;
  while (i < count && location >= table[i].start_location) ++i;
  return table[i - 1].line_number;
}

std::int32_t getLineNumber(jmethodID method, jlocation location) {
  jvmtiEnv* ti = jvmti();
  if (method == nullptr || ti == nullptr) return 0;
  std::lock_guard<std::mutex> hold(cacheMutex());
  auto found = cache().find(method);
  if (found == cache().end()) {
    LineTable table;
    if (ti->GetLineNumberTable(method, &table.count, &table.entries) != JVMTI_ERROR_NONE) {
      table.count = 0;
      table.entries = nullptr;
    }
    found = cache().emplace(method, table).first;
  }
  return lineOfLocation(found->second.entries, found->second.count, location);
}

} // namespace mervolant
