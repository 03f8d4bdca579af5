#pragma once

// A session read from a snapshot file in the front end's process: its parts
// are filled from the file and then answer the front end's requests through
// a SnapshotCommunicator on a local port, as a live agent would. Nothing is
// locked: one thread reads the file and serves the connection.

#include <cstdint>
#include <string>

#include <jni.h>

#include "comm/SocketCommunicator.h"
#include "core/ProfilingSession.h"

namespace mervolant {

class CpuSnapshotData;
class GzFileDataReader;

class SnapshotProfilingSession : public ProfilingSession {
 public:
  SnapshotProfilingSession();
  ~SnapshotProfilingSession() override;

  // Reads the file (UTF-8 path) with the parts of `mask` and serves one
  // front end on an ephemeral loopback port, told to the runnable. Answers
  // whether the snapshot was read and served: false when the file could not
  // be read (the front end still learns the code from command 33) or no
  // listening socket could be made.
  bool open(jobject runnable, const char* path, std::int32_t mask, JNIEnv* env, jobject context,
            jobject transformer);

  void readCpuSection(DataReader* reader, std::int32_t version, bool metadataOnly, JNIEnv* env) override;
  // A snapshot session saved again writes what it read.
  CpuSnapshotData* cpuSnapshotData() override { return _cpuData; }

  // The CPU data read from the file (owned).
  CpuSnapshotData* _cpuData;

  // Owned from open until command 33 deletes it (then null).
  GzFileDataReader* _snapshotReader = nullptr;
  // The format version, or a negative SnapshotError.
  std::int32_t _readResult = 0;
  // The probe data copied from an old snapshot; empty when none.
  std::string _probeDataPath;
};

// The communicator of a snapshot session: the common commands, plus 33 (the
// loaded ids, the Java half's probe data and the class records) and 91 (the
// threads to merge). Listens on the loopback address only.
class SnapshotCommunicator : public SocketCommunicator {
 public:
  SnapshotCommunicator(SnapshotProfilingSession* session, JNIEnv* env, jobject context);

  bool handleCommand(int command) override;

  void writeSnapshotData(DataWriter* writer);
  void readSelectedIds(DataReader* reader);

 protected:
  const char* addressOption() const override { return nullptr; }
  void socketCreationFailed() override {}

 private:
  SnapshotProfilingSession* snapshotSession() const { return static_cast<SnapshotProfilingSession*>(_session); }
};

} // namespace mervolant
