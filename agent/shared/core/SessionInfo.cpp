// The session information reply (command 44).

#include <cstdio>
#include <string>

#include "core/LiveProfilingSession.h"
#include "core/UpwardCalls.h"
#include "platform/Files.h"
#include "runtime/DataWriter.h"
#include "runtime/TempFiles.h"

#include "runtime/DataReader.h"

namespace mervolant {

void ProfilingSession::writeSessionInfo(DataWriter* writer, DataReader* reader) {
  bool wantsTempFile = reader->readByte() != 0;
  writer->writeInt(_sessionState);
  writer->writeByte(_fullJvmti11 ? 1 : 0);
  writer->writeByte(_jvmti11 ? 1 : 0);
  writer->writeString(_vmName);
  writer->writeString(_versionString);
  writer->writeInt(_reserved);
  writer->writeLong(_snapshotClock);
  writer->writeLong(_snapshotWallClockTime);
  writer->writeLong(wallClockStartOrNow());
  writer->writeInt(getCpuMode());
  writer->writeByte(isThreadResolvedCallSites() ? 1 : 0);
  writer->writeByte(isArrayAllocRecording() ? 1 : 0);
  writer->writeByte(isAttachedWithClassSharing() ? 1 : 0);
  writer->writeLong(getInstanceId(writer->getEnv()));
  // A temporary file that the front end may later ask the agent to write a
  // snapshot into; an empty path when it cannot be made or opened.
  std::string path;
  if (wantsTempFile) {
    path = createTempFile("mvs", getTempDir(), true);
    if (!path.empty()) {
      std::FILE* f = std::fopen(path.c_str(), "w+b");
      if (f != nullptr) {
        std::fclose(f);
      } else {
        platform::removeFile(path.c_str());
        path.clear();
      }
    }
  }
  if (path.size() > 2048) {
    platform::removeFile(path.c_str());
    path.clear();
  }
  // The front end learns the file's name only: the agent deletes it when the
  // connection ends, or at the VM's exit.
  if (!path.empty()) keepHandedOutTempFile(path);
  writer->writeString(path.empty() ? nullptr : path.c_str(), static_cast<int>(path.size()));
}

void LiveProfilingSession::writeSessionInfo(DataWriter* writer, DataReader* reader) {
  ProfilingSession::writeSessionInfo(writer, reader);
  gUpwardCalls.afterSessionInfo(this, writer->getEnv());
}

} // namespace mervolant
