#pragma once

// The requests that only a running VM can serve, and the small calls into the
// Java half that they (and other parts) use.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <jni.h>

#include "core/JavaBridge.h"
#include "core/RecordingState.h"

namespace mervolant {

class DataReader;
class DataWriter;
class LiveProfilingSession;
class ProfilingSession;
class SessionSettings;

// The recordings to start with a session (command 1) or at once (command 93).
struct RecordingRequest {
  struct Probe {
    std::int32_t id;
    bool flag1;
    bool flag2;
  };

  bool cpu = false;
  bool alloc = false;
  bool methodStats = false;
  bool tracing = false;
  bool tracingFiltered = false;
  std::int32_t tracingMax = 0;
  bool monitors = false;
  std::int32_t blockedThreshold = 0;
  std::int32_t waitingThreshold = 0;
  bool complexity = false;
  std::vector<Probe> probes;

  // Reads the request; the probe list stops when the payload runs out.
  void read(DataReader* reader);
  void apply(LiveProfilingSession* session, JNIEnv* env) const;
};

// An offline or nowait run's start-up configuration: starts the recordings
// it asks for at start-up (CPU recording, in every CPU mode, and allocation
// recording), as a front end's recording request would.
void startRecordingsOnStartup(LiveProfilingSession* session, JNIEnv* env);

// Command handlers.
void startSession(LiveProfilingSession* session, DataWriter* writer, DataReader* reader, JNIEnv* env,
                  bool* settingsRefused);
void startRecordings(LiveProfilingSession* session, DataWriter* writer, DataReader* reader);
void writeStatus(LiveProfilingSession* session, DataWriter* writer);
void writeLoadInfo(ProfilingSession* session, DataWriter* writer, JNIEnv* env);
void writeMatchingMethods(DataReader* reader, DataWriter* writer);
void sendHprofDump(DataReader* reader, DataWriter* writer);
// The live tail of the session information (command 44).
void afterSessionInfo(LiveProfilingSession* session, JNIEnv* env);

// Switches; nothing happens with the option disable-thread-profiling.
void setThreadProfiling(bool on, JNIEnv* env);
void setMonitorRecording(bool on, JNIEnv* env);

// Switches the four JVMTI monitor events alike; false when JVMTI refused
// any of them (or there is none). A refused enabling is reported on the
// console.
bool setMonitorEvents(bool on);


// Calls into the Java half.
char* getSystemProperty(JNIEnv* env, const char* name);  // malloc'd UTF-8, or null
void callEnableTriggers(JNIEnv* env, bool on);
void enableTriggerGroups(DataReader* reader, DataWriter* writer);
jstring callTriggerHprofDump(const char* path, bool a, bool b, JNIEnv* env, bool c);
// Agent.triggerHprofDump (null, false, liveOnly, unused): the JVM's HPROF
// dump into a new temporary file; its path, empty when the dump failed.
std::string triggerTempHprofDump(JNIEnv* env, bool liveOnly, bool unused);
// ProbeHandler.setComplexityRecording (on).
void callSetComplexityRecording(JNIEnv* env, bool on);
// ProbeHandler.reset (): the Java half drops its recorded probe data.
void callProbeHandlerReset(JNIEnv* env);
// The probe recording states of the status reply: the Java half's bytes
// behind a byte 1, or byte 0 when it has none.
void writeProbeRecording(DataWriter* writer);
// Commands 87 and 90: int n and n bytes of a probe recording state, handed
// with the command number to ProbeHandler.setProbeRecording.
void applyProbeRecording(std::int32_t command, JNIEnv* env, DataReader* reader);
// What Agent.updateConfig is given, copied out of the session's settings.
struct UpdateConfigArguments {
  jint sessionId = 0;
  std::string tempCopyPath;  // empty: none
  bool hasText = false;
  std::string text;
  std::vector<MethodIdEntry> split;
  std::int32_t splitCount = 0;
  std::vector<MethodIdEntry> complexity;
  std::int32_t complexityCount = 0;
};
// Copies them under THREAD_LOCK | CLASS_LOCK; false when there are no
// settings or, with onlyWhenConfigured, they are not configured.
bool copyUpdateConfigArguments(LiveProfilingSession* session, bool onlyWhenConfigured, UpdateConfigArguments* out,
                               JNIEnv* env);

// Command 1's replacement of the settings, under THREAD_LOCK | CLASS_LOCK
// (other threads read them under these locks): replaceSettings answers the
// previous settings, which stay valid for the caller until it hands them to
// freeReplacedSettings.
SessionSettings* replaceSettings(LiveProfilingSession* session, SessionSettings* fresh, JNIEnv* env);
void freeReplacedSettings(LiveProfilingSession* session, SessionSettings* previous, JNIEnv* env);

// Agent.updateConfig with the session's settings; with onlyWhenConfigured
// nothing happens unless they are configured. Safe on any thread while
// command 1 replaces the settings.
void callUpdateConfig(JNIEnv* env, LiveProfilingSession* session, bool onlyWhenConfigured);

// The class name of a JVM signature ("Ljava/lang/String;" gives
// "java/lang/String"): the signature without its first and last character;
// empty for signatures shorter than 2.
const char* trimmedSignature(const char* signature, int* length);

} // namespace mervolant
