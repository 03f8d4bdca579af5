#pragma once

// Writing a snapshot: the container (header, section table, seven sections)
// into a temporary file, then its delivery to the front end or into a file.

#include <cstdint>
#include <cstdio>

#include <jni.h>

namespace mervolant {

class DataReader;
class DataWriter;
class ProfilingSession;

// Command 32: payload byte by path, byte b2, byte b3. The snapshot in the
// form asked for (raw when the agent runs offline), the bytes b2 and b3,
// then the pending heap dump (byte 1, ...) or byte 0.
void handleSaveSnapshotRequest(ProfilingSession* session, DataWriter* writer, DataReader* reader);

// Copies `length` bytes of the stream from its current position to the
// writer in chunks of at most `chunk` bytes. When the stream delivers fewer,
// the rest is written as zero bytes, so that a length announced before
// stays true. Answers the number of bytes read from the stream.
std::int64_t copyStreamToWriter(std::FILE* stream, DataWriter* writer, std::int64_t length, int chunk);

// Holds "_mervolant_snapshot" for a scope (nothing without JVMTI or before
// the monitor exists). A save into a snapshot file takes it before the lock
// set, as the VM-death clean-up does; a snapshot sent to the front end does
// not, so that a front end that stops reading holds up neither file saves
// nor the end of the VM.
class SnapshotMonitorHold {
 public:
  SnapshotMonitorHold();
  ~SnapshotMonitorHold();
  SnapshotMonitorHold(const SnapshotMonitorHold&) = delete;
  SnapshotMonitorHold& operator=(const SnapshotMonitorHold&) = delete;

 private:
  bool _entered = false;
};

} // namespace mervolant
