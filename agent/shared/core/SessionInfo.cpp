// The session information reply (command 44).

#include <ctime>

#include "core/LiveProfilingSession.h"
#include "runtime/DataWriter.h"

#include "runtime/DataReader.h"

namespace mervolant {

namespace {

void writeText(DataWriter* writer, const char* text) {
  int length = 0;
  if (text != nullptr) {
    while (text[length] != '\0') ++length;
  }
  writer->writeString(text, length);
}

} // namespace

void ProfilingSession::writeSessionInfo(DataWriter* writer, DataReader* reader) {
  bool wantsTempFile = reader->readByte() != 0;
  writer->writeInt(_sessionState);
  writer->writeByte(_fullJvmti11 ? 1 : 0);
  writer->writeByte(_jvmti11 ? 1 : 0);
  writeText(writer, _vmName);
  writeText(writer, _versionString);
  writer->writeInt(_reserved);
  writer->writeLong(_snapshotClock);
  writer->writeLong(_snapshotWallClockTime);
  if (_wallClockStart == 0) _wallClockStart = static_cast<std::int64_t>(std::time(nullptr));
  writer->writeLong(_wallClockStart);
  writer->writeInt(getCpuMode());
  writer->writeByte(isThreadResolvedCallSites() ? 1 : 0);
  writer->writeByte(isArrayAllocRecording() ? 1 : 0);
  writer->writeByte(isAttachedWithClassSharing() ? 1 : 0);
  writer->writeLong(getInstanceId(writer->getEnv()));
  // The temporary snapshot file for the front end is made by the snapshot
  // code's temporary-file service; without it the path is empty.
  (void)wantsTempFile;
  writer->writeString(nullptr, 0);
}

void LiveProfilingSession::writeSessionInfo(DataWriter* writer, DataReader* reader) {
  ProfilingSession::writeSessionInfo(writer, reader);
}

} // namespace mervolant
