#pragma once

// JVMTI functions for tests of thread records without a VM: thread-local
// storage kept in a map by thread, and raw monitors that do nothing.

#include <cstring>
#include <map>

#include <jvmti.h>

namespace mervolant {
namespace test {

inline std::map<jthread, void*>& threadStorage() {
  static std::map<jthread, void*> storage;
  return storage;
}

inline jvmtiError JNICALL getThreadStorage(jvmtiEnv*, jthread thread, void** out) {
  auto it = threadStorage().find(thread);
  *out = it != threadStorage().end() ? it->second : nullptr;
  return JVMTI_ERROR_NONE;
}

inline jvmtiError JNICALL setThreadStorage(jvmtiEnv*, jthread thread, const void* value) {
  threadStorage()[thread] = const_cast<void*>(value);
  return JVMTI_ERROR_NONE;
}

inline jvmtiError JNICALL noRawMonitor(jvmtiEnv*, jrawMonitorID) { return JVMTI_ERROR_NONE; }

// A zeroed function table with the storage and the raw monitors in place.
inline void fillThreadStorageTable(jvmtiInterface_1_& table) {
  std::memset(&table, 0, sizeof table);
  table.GetThreadLocalStorage = &getThreadStorage;
  table.SetThreadLocalStorage = &setThreadStorage;
  table.RawMonitorEnter = &noRawMonitor;
  table.RawMonitorExit = &noRawMonitor;
}

} // namespace test
} // namespace mervolant
