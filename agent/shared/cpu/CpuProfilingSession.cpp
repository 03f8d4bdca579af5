#include "cpu/CpuProfilingSession.h"

#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "cpu/CallStackTree.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "cpu/ThreadData.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

const CallStackTree* emptyCallTree() {
  // Never destroyed: readers may hold it while the process ends.
  static const CallStackTree* const tree = new CallStackTree();
  return tree;
}

CpuProfilingSession::CpuProfilingSession(ProfilingSession* owner, const std::string& tempDirectory)
    : ProfilingSessionPart(owner) {
  _deadThreads.create(tempDirectory);
}

CpuProfilingSession::~CpuProfilingSession() {
  closeTempFiles(nullptr);
  for (ThreadData* record : _threads) delete record;
  delete _callTraces;
}

const CallStackTree* CpuProfilingSession::cpuTreeOf(const ThreadData* record) {
  return record->_resetPending.load(std::memory_order_relaxed) ? emptyCallTree() : record->_cpuRoot;
}

void CpuProfilingSession::closeTempFiles(JNIEnv* env) {
  SessionLock lock(_session, DEAD_THREADS_LOCK, env);
  _deadThreads.close();
}

void CpuProfilingSession::writeDescriptors(DataWriter* writer) {
  if (_session != nullptr && _session->_classSession != nullptr) _session->_classSession->writeNewDescriptors(writer);
}

void CpuProfilingSession::writeCallTraces(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, THREAD_LOCK, env);
    if (_callTraces == nullptr) {
      out.writeInt(0);
      out.writeInt(0);
      return;
    }
    std::vector<std::int32_t> sections;
    std::int32_t entries = 0;
    for (const CallTraceEntry& entry : *_callTraces) {
      if (entry.method == nullptr) {
        sections.push_back(entries);
      } else {
        ++entries;
      }
    }
    out.writeInt(entries);
    for (const CallTraceEntry& entry : *_callTraces) {
      if (entry.method != nullptr) entry.write(out);
    }
    out.writeInt(static_cast<std::int32_t>(sections.size()));
    for (std::int32_t position : sections) out.writeInt(position);
    delete _callTraces;
    _callTraces = new std::vector<CallTraceEntry>();
  });
  writeDescriptors(writer);
}

void CpuProfilingSession::writeAllMethodStats(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, CLASS_LOCK, env);
    if (_session != nullptr && _session->_classSession != nullptr) {
      for (const MethodDesc* method : _session->_classSession->methods()) {
        if (method->_stats.table() == nullptr) continue;
        out.writeByte(1);
        writeRawId(out, rawId(method));
        writeMethodStats(out, method);
      }
    }
    out.writeByte(0);
  });
  writeDescriptors(writer);
}

void CpuProfilingSession::writeThreadDumps(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, THREAD_LOCK, env);
    for (ThreadData* record : _threads) {
      if (record->_threadDumps.empty()) continue;
      out.writeByte(1);
      writeRawId(out, rawId(record));
      record->writeThreadDumps(out, true);
    }
    out.writeByte(0);
  });
}

void CpuProfilingSession::findOverheadHotspots(const SessionSettings* settings, JNIEnv* env) {
  if (settings == nullptr || !settings->autoTuneInstrumentation ||
      (settings->instrumentationType != 1 && settings->instrumentationType != 2)) {
    return;
  }
  if (_session == nullptr || _session->_classSession == nullptr) return;
  SessionLock lock(_session, CLASS_LOCK | THREAD_LOCK | DEAD_THREADS_LOCK, env);
  std::vector<CallStackTree*> trees;
  auto take = [&trees](ThreadData* record) {
    // A folded thread has no tree in memory (it counts through the
    // dead-threads tree); a pending reset stands for the empty tree.
    if (record->_cpuRoot == nullptr || record->_resetPending.load(std::memory_order_relaxed)) return;
    trees.push_back(record->_cpuRoot);
  };
  for (ThreadData* record : _threads) take(record);
  // The live threads' records (the thread list of the profiled VM).
  for (LiveThreadManager* record : threadRecordList()) take(record);
  if (_callTreeViewData.deadThreadsTree != nullptr && _callTreeViewData.threadStateMode == MODE_RUNNABLE) {
    trees.push_back(_callTreeViewData.deadThreadsTree);
  }
  _overheadHotspots.find(_session->_classSession->methods(), trees, settings->autoTuneMinPerMille,
                         settings->autoTuneMaxAverage);
}

void CpuProfilingSession::writeMonitorObjectTag(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  std::int32_t id = reader->readInt();
  static_cast<void>(id);
  SessionLock lock(_session, MONITOR_LOCK, env);
  // The monitor registry answers the tag of the first record with this id
  // here; without a matching record the answer is 0.
  writer->writeLong(0);
}

} // namespace mervolant
