#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/MethodSpec.h"
#include "runtime/Hashtable.h"

namespace mervolant {

class DataReader;
class DataWriter;

// A set of methods: each MethodSpec is stored as its own value and owned by
// the set's owner (freeMethodSet releases them).
using MethodSpecSet = MethodSpecHashtable<MethodSpec*>;

// Size of the probe table: probe and interceptor ids run from 1 to 127.
constexpr int MAX_INTERCEPTORS = 128;

// The wanted session id that asks for no session at all.
constexpr std::int32_t NO_WANTED_SESSION = -12345;

// The largest configuration text accepted from the front end.
constexpr std::int32_t kMaxConfigTextLength = 16 * 1024 * 1024;

// The smallest sampling interval in milliseconds; smaller values read from a
// configuration are raised to it.
constexpr std::int32_t MIN_SAMPLING_FREQUENCY = 1;

// The state of one reading of a configuration, and what is kept of it to send
// the configuration back: the path of a temporary copy of the file, or the
// text that the front end sent.
struct ConfigParseState {
  explicit ConfigParseState(std::int32_t wanted) : wantedId(wanted) {}
  // Deletes the temporary copy when there is one.
  ~ConfigParseState();
  ConfigParseState(const ConfigParseState&) = delete;
  ConfigParseState& operator=(const ConfigParseState&) = delete;

  // Deletes the temporary copy and forgets it.
  void deleteTempCopy();

  std::string tempCopyPath; // empty: no copy
  std::string configText;   // the front end's text, when it sent one
  std::int32_t configLength = 0;
  std::int32_t wantedId;
  bool insideWantedSession = false;
  bool inMethodInvocation = false;
  bool inCustomProbe = false;
  bool inExceptionalMethods = false;
  bool inIgnoredMethods = false;
  bool inSplitMethods = false;
  std::int32_t splitIndex = 0;
  bool inComplexityMethods = false;
  std::int32_t complexityIndex = 0;
  bool wantedSessionFound = false;
  bool samplingNoFilters = false;
};

// Everything a profiling session is configured with, read from an XML
// configuration (a file at start-up, or the text of the front end's settings
// request) and written back for the front end and for snapshot files.
class SessionSettings {
public:
  SessionSettings();
  ~SessionSettings();
  SessionSettings(const SessionSettings&) = delete;
  SessionSettings& operator=(const SessionSettings&) = delete;

  // Reads the session `wantedId` from the configuration file at `path`
  // (keeping a temporary copy of the file). A file that cannot be opened or
  // parsed, or that lacks the wanted session, ends the process with exit code
  // -1: this is the start-up reading.
  void readConfigFile(const std::string& path, std::int32_t wantedId);

  // Reads the configuration of the front end's settings request: int session
  // id, int length, the XML text, a string and a byte. Returns false, after a
  // console message, when the request is damaged (bad length, ends early), the
  // text cannot be parsed or lacks the wanted session; the caller then starts
  // no session and closes the connection.
  bool readFromStream(DataReader* reader);

  // Writes the configuration back: int session id, int length and the bytes
  // of the file copy or of the received text; int 0 and int 0 when nothing
  // was read.
  void writeConfig(DataWriter* writer) const;

  // Deletes the temporary copy of the configuration file, when there is one.
  void deleteConfigCopy();

  // Expat element handlers.
  void startElement(const char* name, const char** attributes);
  void endElement(const char* name);

  const ConfigParseState* parseState() const { return parseState_.get(); }
  bool isProbeEnabled(std::int32_t id) const { return id > 0 && id < MAX_INTERCEPTORS && probes[id]; }

  bool disableCPUProfiling = false;
  bool showSubclassMethods = false;
  std::int32_t timeType = 1;
  std::int32_t instrumentationType = 3;
  bool lineNumbers = false;
  bool samplingPayloadCallStacks = false;
  bool threadResolvedCallSites = false;
  std::int32_t samplingFrequency = 5;
  bool chronoHeap = true;
  bool recordArrayAlloc = true;
  bool instrumentNativeMethods = true;
  bool showSystemThreads = false;
  bool allUrls = false;
  bool autoTuneInstrumentation = true;
  std::int32_t autoTuneMinPerMille = 10;
  std::int32_t autoTuneMaxAverage = 100;
  std::int32_t splittingCap = 100;
  std::int32_t exceptionalCap = 5;
  std::int32_t exceptionalTimeType = 4;
  bool recordCPUOnStartup = false;
  bool recordAllocOnStartup = false;
  bool enableTriggersOnStartup = true;
  std::int32_t allocTreeRecordingType = 1;
  bool probes[MAX_INTERCEPTORS];
  bool componentDetection = true;
  // Class filters, each a sign character ('+' inclusive, '-' ignored, '!'
  // exclusive) followed by a class-name pattern.
  std::vector<std::string> filterStrings;
  bool utilConcurrentHandling = true;
  bool configured = false;
  MethodSpecSet invocationMethods;
  MethodSpecSet exceptionalMethods;
  MethodSpecSet ignoredMethods;
  MethodSpecSet splitMethods;
  MethodSpecSet complexityMethods;

private:
  // Starts a reading: a new parse state for `wantedId`, no filter strings.
  void beginReading(std::int32_t wantedId);
  void readSessionAttributes(const char** attributes);
  void readFilter(const char** attributes);
  void readProbe(const char** attributes);
  void readMethod(const char** attributes);

  std::unique_ptr<ConfigParseState> parseState_;
};

// Set after every successful reading of a configuration.
extern std::atomic<bool> gConfigurationRead;

// The value of the first attribute named exactly `name`, or `defaultValue`.
const char* findXmlAttribute(const char* name, const char** attributes, const char* defaultValue);

// A copy of `text` without leading and trailing white space.
std::string trimWhitespace(const std::string& text);

// Appends a trimmed copy of `text` to `list` unless it is empty.
void addFilterString(std::vector<std::string>& list, const std::string& text);

// Deletes every entry of a method set and empties it.
void freeMethodSet(MethodSpecSet& set);

// A new MethodSpec with owned copies of the three texts (null taken as
// empty), '.' turned into '/' in the class name when `dotsToSlashes` is set,
// and the signature "*" (any) for the method name "*". Released with
// deleteMethodSpec.
MethodSpec* newMethodSpec(const char* className, const char* methodName, const char* signature, bool dotsToSlashes);
void deleteMethodSpec(MethodSpec* spec);

} // namespace mervolant
