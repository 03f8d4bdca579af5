#pragma once

// The monitor views of the front end: the monitor history (kept events and
// the periods still open), the monitors threads hold, wait on or block on
// now, and the statistics per monitor, per monitor class and per thread.
// The event lists go with a copy of the monitor-tree nodes they refer to.

#include <cstdint>
#include <vector>

#include <jni.h>

namespace mervolant {

class CpuSnapshotData;
class DataWriter;
class IntHashSet;
class LiveThreadManager;
class MonitorState;
class ProfilingSession;

// Fills the state's pending events (inProgress) from the open periods of the
// listed threads, with their durations up to `now`. The caller holds
// THREAD_LOCK.
void collectInProgressMonitors(MonitorState& state, const std::vector<LiveThreadManager*>& threads,
                               std::int64_t now);
// Fills the state's current events: per contended monitor of a live thread,
// its waiting threads (kind 2) and blocked threads (kind 1, with the owner).
// The caller holds THREAD_LOCK.
void collectCurrentMonitors(MonitorState& state, const std::vector<LiveThreadManager*>& threads, std::int64_t now,
                            JNIEnv* env);

// Command 35 up to the monitor-tree copy: the kept events (which are then
// dropped), byte 0, the pending events that reach their threshold at `now`,
// byte 0, the two thresholds. Node ids go to `ids`. The open periods are
// those of `threads`, or of the thread list when it is null.
void writeMonitorHistoryEvents(MonitorState& state, DataWriter& writer, IntHashSet& ids, std::int64_t now,
                               JNIEnv* env, const std::vector<LiveThreadManager*>* threads);
// Command 36 up to the monitor-tree copy: the current events and byte 0.
void writeCurrentMonitorEvents(MonitorState& state, DataWriter& writer, IntHashSet& ids);
// The nodes of the monitor tree whose addresses are in `ids` (with the
// root), as a tree stream whose time fields carry the source addresses.
void writeMonitorTreeCopy(MonitorState& state, DataWriter& writer, const IntHashSet& ids, JNIEnv* env);
// Command 37 without its class descriptors: kind 1 the monitor records,
// kind 2 the listed threads that are not excluded, other kinds the monitor
// classes with summed statistics; byte 0 after each.
void writeMonitorNameList(MonitorState& state, DataWriter& writer, std::int32_t kind,
                          const std::vector<LiveThreadManager*>& threads);

// Rows 35, 36 and 37 of the live agent.
void writeMonitorHistory(ProfilingSession* session, DataWriter& writer, JNIEnv* env);
void writeCurrentMonitors(ProfilingSession* session, DataWriter& writer, JNIEnv* env);
void writeMonitorNames(ProfilingSession* session, DataWriter& writer, std::int32_t kind, JNIEnv* env);

// The same rows of a session read from a snapshot file, from the data read:
// the kept events go with the first history, the open periods are those
// saved, the current monitors those seen at saving.
void writeSnapshotMonitorHistory(ProfilingSession* session, CpuSnapshotData& data, DataWriter& writer);
void writeSnapshotCurrentMonitors(ProfilingSession* session, CpuSnapshotData& data, DataWriter& writer);
void writeSnapshotMonitorNames(ProfilingSession* session, const CpuSnapshotData& data, DataWriter& writer,
                               std::int32_t kind);

} // namespace mervolant
