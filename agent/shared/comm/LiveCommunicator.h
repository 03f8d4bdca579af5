#pragma once

// The communicator of the profiled VM. With a port it serves one front end at
// a time over TCP; with port 0 it exchanges requests with the Java half inside
// the same VM (offline runs). The communication thread runs runCommLoop:
// serve a connection, tear the recordings down when the front end goes away,
// and wait for the next front end on the same listening socket.

#include <cstdint>

#include <jni.h>

#include "comm/SocketCommunicator.h"

namespace mervolant {

class LiveProfilingSession;

class LiveCommunicator : public SocketCommunicator {
 public:
  LiveCommunicator(ProfilingSession* session, std::int32_t port);
  ~LiveCommunicator() override;

  bool run() override;
  bool handleCommand(int command) override;
  void disconnect() override;
  bool connect(jobject runnable) override;

  // The front end has started a session on this connection (command 1).
  bool _sessionStarted = false;

 protected:
  // The live commands (command 1 and the switches, status, load information,
  // triggers, HPROF dumps, method lookups, relays to the Java half); false
  // when the command is not one of them.
  bool handleLiveCommand(int command);

 private:
  bool runInProcess();
  void startSessionCommand();
  void refuseConnection();
};

// Looks up the Java half's in-process transport once.
void resolveJavaCommunicationIds(JNIEnv* env);

// The communication thread's main loop (for the life of the thread).
void runCommLoop(JNIEnv* env, jobject context);

// After a front end that had started a session went away: every recording
// is switched off and its data reset, so that the next connection starts a
// fresh session.
void tearDownRecordings(LiveProfilingSession* session, JNIEnv* env);

// Releases what the session keeps on disk; also called at VM death. Safe to
// call more than once.
void cleanUpSession();

} // namespace mervolant
