#pragma once

// Requests of the protocol sent by the Java half from inside the VM (offline
// runs): the live commands, with every answer collected in memory and handed
// to the real writer in one piece at each flush.

#include <cstdint>

#include <jni.h>

#include "comm/LiveCommunicator.h"

namespace mervolant {

class CharVectorDataWriter;

class OfflineCommunicator : public LiveCommunicator {
 public:
  OfflineCommunicator(ProfilingSession* session, std::int32_t port) : LiveCommunicator(session, port) {}
  ~OfflineCommunicator() override;

  bool handleCommand(int command) override;
  void flush() override;
  void disconnect() override;
  bool connect(jobject runnable) override;

  // The writer that LiveCommunicator::connect made; while connected the
  // communicator's writer collects the answer.
  DataWriter* _realWriter = nullptr;

 private:
  CharVectorDataWriter* collector() const;
};

// One pass of the request loop for the Java half (Agent.runOfflineComm0):
// replaces the session's communicator by a new offline one for `port` (0:
// the in-process transport), serves one connection and tears a started
// session down. Refused (with a message) unless the agent runs offline: a
// communication thread may be using the session's communicator.
void runOfflineComm(JNIEnv* env, jobject context, std::int32_t port);

} // namespace mervolant
