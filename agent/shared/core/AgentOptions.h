#pragma once

// The agent option string: the text after '=' behind the library path of
// -agentpath, or the option argument of a dynamic attach. It is parsed once
// at start-up into the process-wide values below.

#include <atomic>
#include <string>
#include <vector>

namespace mervolant {

class LiveProfilingSession;

// One system property of a `sysprop=` option, applied at VM start.
struct SystemProperty {
  std::string name;
  std::string value;
};

// The values the option words set. Word flags are written while the options
// are parsed (before any other agent thread exists); the ones that other
// threads change later are atomic.
struct AgentOptions {
  // Texts of the prefix options; `has...` tells whether the option was given.
  bool hasLoc = false;
  std::string loc;
  bool hasAddress = false;
  std::string address;
  int wantedSessionId = -1;  // id=, -1: no session wanted
  std::string configPath;    // config=, UTF-8; empty when not given
  std::vector<SystemProperty> systemProperties;  // sysprop=, in option order

  std::atomic<bool> nowait{false};  // also set by the attach road
  bool jniInterception = false;
  bool offline = false;
  bool saveAllClasses = false;
  bool saveInstrClasses = false;
  bool strictMethodStats = false;
  bool disableReachableAnalysis = false;
  bool noArrayAllocs = false;
  bool disableNativeInstrumentation = false;
  bool disableThreadProfiling = false;
  bool recordThreadNameChanges = true;
  bool disableArrayAlloc = false;
  bool monitorClassInfo = true;
  bool monitorOwnerInfo = true;
  bool mervolantThreads = false;
  bool sampleAgent = false;
  bool instrumentJre = false;
  bool compressHeapDump = false;
  bool keepTempSnapshots = false;
  bool testDeadTree = false;
  bool disableAttachComponentDetection = false;
  bool disableSnapshotAllObjects = false;
  bool profileFunctionalInterfaces = false;
  bool disableVmAllocEvents = false;

  // Derived after parsing: on unless disable-thread-profiling or nowait was
  // given; switched later by the front end's requests.
  std::atomic<bool> threadProfiling{true};

  AgentOptions() = default;
  AgentOptions(const AgentOptions&) = delete;
  AgentOptions& operator=(const AgentOptions&) = delete;
};

// The process-wide option values (never destroyed).
extern AgentOptions& gAgentOptions;

// Numbers of the session that options change; defaults are the session's.
struct SessionOptionNumbers {
  int port;
  int stackSize;
  int samplingStackSize;
};

// Parses `options` (may be null: nothing is parsed) into the process-wide
// values and the session's port and stack sizes. The caller's text is never
// written to.
void parseOptions(LiveProfilingSession* session, const char* options);

// The same into the given records; used by parseOptions and by tests.
void parseOptionsInto(AgentOptions& into, SessionOptionNumbers& numbers, const char* options);

// Reads a number as the option parser does: optional blanks, an optional sign,
// then the leading decimal digits; 0 when there are none. A value that does not
// fit an int gives 0, so that it is treated like a non-positive one.
int parseOptionNumber(const char* text);
// The same, but false (and `*value` untouched) when the number does not fit.
bool readOptionNumber(const char* text, int* value);

} // namespace mervolant
