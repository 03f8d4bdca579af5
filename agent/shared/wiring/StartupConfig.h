#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace mervolant {

class LiveProfilingSession;
class SessionSettings;

// Set when start-up has applied the configuration file's session; the VMInit
// handler then passes it to the Java half.
extern std::atomic<bool> gStartupConfigApplied;

// VM telemetry recording: off at start with `nowait`.
extern std::atomic<bool> gVmTelemetryRecording;

// What decides where the start-up configuration comes from.
struct StartupConfigOptions {
  bool offline = false;
  bool nowait = false;
  // The file is required: offline, or on a VM without JVMTI 1.1, or an IBM VM.
  bool required = false;
  std::string configPath;        // config=; empty when not given
  std::int32_t wantedId = -1;    // id=; -1 when not given
  std::string profileDirectory;  // home of the default file; empty when unknown
};

enum class StartupConfigResult {
  FromFrontEnd,    // neither offline nor nowait: the front end configures
  NoConfiguration, // started without initial configuration
  Read,            // the wanted session was read into the settings
};

// The default configuration file below the profile directory; empty without
// a profile directory.
std::string defaultConfigFilePath(const std::string& profileDirectory);

// Finds and reads the start-up configuration file into `settings`. A required
// file that cannot be found, a required file without `id=`, and a file that
// cannot be read or lacks the session end the process with exit code -1.
StartupConfigResult readStartupConfig(SessionSettings& settings, const StartupConfigOptions& options);

// The start-up step: reads the configuration file for offline and nowait runs
// and, at load time, applies it.
void loadStartupConfig(LiveProfilingSession* session);

} // namespace mervolant
