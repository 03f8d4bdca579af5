#pragma once

// The requests that only a running VM can serve, and the small calls into the
// Java half that they (and other parts) use.

#include <atomic>
#include <cstdint>
#include <vector>

#include <jni.h>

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

// Recording switches and the change flags that each status reports once.
struct RecordingState {
  std::atomic<bool> cpu{false};
  std::atomic<bool> alloc{false};
  std::atomic<bool> monitors{false};
  std::atomic<bool> methodStats{false};
  std::atomic<bool> cpuStarted{false};       // since the last status
  std::atomic<bool> cpuReset{false};         // since the last status
  std::atomic<bool> allocStarted{false};     // since the last status
  std::atomic<bool> allocEver{false};
  std::atomic<bool> monitorsStarted{false};  // since the last status
};
extern RecordingState gRecording;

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

// Switches the four JVMTI monitor events alike.
void setMonitorEvents(bool on);

// Allocation recording on, as far as the request handlers switch it: the
// change flags, the VMObjectAlloc event and the Java half's state. Nothing
// when it is on already.
void startAllocRecording(JNIEnv* env);

// Calls into the Java half.
// Describes and clears a pending Java exception (none with a null env): it
// must not stay pending on an agent thread, where every later JNI call would
// be undefined.
void clearJavaException(JNIEnv* env);
char* getSystemProperty(JNIEnv* env, const char* name);  // malloc'd UTF-8, or null
void callEnableTriggers(JNIEnv* env, bool on);
void enableTriggerGroups(DataReader* reader, DataWriter* writer);
jstring callTriggerHprofDump(const char* path, bool a, bool b, JNIEnv* env, bool c);
void callUpdateConfig(JNIEnv* env, SessionSettings* settings);
bool callSetAllocRecording(JNIEnv* env, bool on);
bool callIsCallTreeRecording(JNIEnv* env);
// ProbeHandler.setComplexityRecording (on).
void callSetComplexityRecording(JNIEnv* env, bool on);
// ProbeHandler.reset (): the Java half drops its recorded probe data.
void callProbeHandlerReset(JNIEnv* env);
// The probe recording states of the status reply: the Java half's bytes
// behind a byte 1, or byte 0 when it has none.
void writeProbeRecording(DataWriter* writer);

// Whether `path` names a file directly inside the agent's temporary
// directory `tempDir` (the only files an HPROF transfer may delete).
bool isInTempDirectory(const char* path, const char* tempDir);

// The class name of a JVM signature ("Ljava/lang/String;" gives
// "java/lang/String"): the signature without its first and last character;
// empty for signatures shorter than 2.
const char* trimmedSignature(const char* signature, int* length);

} // namespace mervolant
