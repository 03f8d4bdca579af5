/*
 * Turns the comma-separated option text into fields of an AgentOptions record, three session
 * numbers and settings of MessageUtil. parseOptionsInto cuts the text at the commas and hands each
 * non-empty token to applyToken, which tries the prefix options first and then the word table
 * through applyWord. A token that neither of them knows is reported and skipped, so it does not
 * stop the ones after it. Whether threads are profiled is derived once the last token is done.
 * parseOptions wraps this for the live session: it seeds the numbers from the session and stores
 * them back afterwards.
 */
#include "core/AgentOptions.h"

#include <climits>
#include <cstring>

#include "core/LiveProfilingSession.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

// The reference is bound to a heap object, which keeps the record out of static destruction:
// threads still running at process exit can go on reading the flags.
AgentOptions& gAgentOptions = *new AgentOptions();

// Folds a number that does not fit into 0, so callers that want a positive number need one test
// only: "stack=99999999999" and "stack=abc" both leave the stack size alone.
int parseOptionNumber(const char* text) {
  int value = 0;
  return readOptionNumber(text, &value) ? value : 0;
}

// Text behind the digits is ignored, so "12k" reads as 12, and text without digits counts as a
// success with the value 0. `text` must not be null.
bool readOptionNumber(const char* text, int* result) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // The bound lies one above INT_MAX so that the digits of -2147483648 get through; the sign is
    // applied only after the loop. Testing at each digit also keeps a long run of digits from
    // overflowing the long long.
    if (value > static_cast<long long>(INT_MAX) + 1) return false;  // does not fit
  }
  if (negative) value = -value;
  // Catches the positive 2147483648, which the loop lets pass.
  if (value > INT_MAX || value < INT_MIN) return false;
  *result = static_cast<int>(value);
  return true;
}

namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// Matches at the start of the token only; a token shorter than the word does not match. `*rest`
// receives the text behind the word, which is empty for a bare "loc=", and stays untouched on a
// mismatch.
bool startsWith(const std::string& token, const char* word, std::string* rest) {
  std::size_t n = std::strlen(word);
  if (token.compare(0, n, word) != 0) return false;
  *rest = token.substr(n);
  return true;
}

// One row of the word table. `value` allows a word to switch its flag off, as
// disable-monitor-class-info does. The member pointer takes plain bool members only, so the atomic
// flags cannot be listed here.
struct WordOption {
  const char* word;
  bool AgentOptions::*flag;
  bool value;
  const char* message;  // null: no console line
};

// The exact option words; nowait is handled on its own (atomic flag). They
// contain no '=', so no token matches both a word and a prefix option, and
// the words can be tested after all prefix options.
const WordOption kWords[] = {
    {"jniInterception", &AgentOptions::jniInterception, true, nullptr},
    {"offline", &AgentOptions::offline, true, "Offline profiling mode."},
    {"save-all-classes", &AgentOptions::saveAllClasses, true, "Saving all classes."},
    {"save-instr-classes", &AgentOptions::saveInstrClasses, true, "Saving instrumented classes."},
    {"strict-method-stats", &AgentOptions::strictMethodStats, true, "Strict method statistics."},
    {"disable-reachable-analysis", &AgentOptions::disableReachableAnalysis, true, "Disable reachable code analysis."},
    {"no-array-allocs", &AgentOptions::noArrayAllocs, true, "Don't instrument array allocations."},
    {"disable-native-instrumentation", &AgentOptions::disableNativeInstrumentation, true,
     "Disabling instrumentation of native methods."},
    {"disable-thread-profiling", &AgentOptions::disableThreadProfiling, true, "Disabling thread profiling."},
    {"record-thread-name-changes", &AgentOptions::recordThreadNameChanges, true, "Recording thread name changes."},
    {"disable-thread-name-changes", &AgentOptions::recordThreadNameChanges, false, "Disabling thread name changes."},
    {"disable-array-alloc", &AgentOptions::disableArrayAlloc, true, "Disabling array allocation."},
    {"disable-monitor-class-info", &AgentOptions::monitorClassInfo, false, "Disable monitor class info."},
    {"disable-monitor-owner-info", &AgentOptions::monitorOwnerInfo, false, "Disable monitor owner info."},
    {"mervolant-threads", &AgentOptions::mervolantThreads, true, "Showing Mervolant threads."},
    {"sample-agent", &AgentOptions::sampleAgent, true, "Sample agent classes."},
    {"instrument-jre", &AgentOptions::instrumentJre, true, "Instrument JRE classes."},
    {"compress-heap-dump", &AgentOptions::compressHeapDump, true, "Compress heap dump."},
    {"keep-temp-snapshots", &AgentOptions::keepTempSnapshots, true, "Keeping temp snapshots."},
    {"test-dead-tree", &AgentOptions::testDeadTree, true, "Testing dead tree."},
    {"disableAttachComponentDetection", &AgentOptions::disableAttachComponentDetection, true,
     "Disabling attach component detection."},
    {"disableSnapshotAllObjects", &AgentOptions::disableSnapshotAllObjects, true,
     "No update of all objects view for snapshots."},
    {"profileFunctionalInterfaces", &AgentOptions::profileFunctionalInterfaces, true,
     "Profiling all functional interfaces."},
    {"disableVmAllocEvents", &AgentOptions::disableVmAllocEvents, true, "Disabling VM alloc events."},
};

// Compares the whole token, case included. When no row fits, `into` is unchanged and the false
// result makes applyToken report the token.
bool applyWord(AgentOptions& into, const std::string& token) {
  for (const WordOption& w : kWords) {
    if (token == w.word) {
      // Two rows may write the same flag: record-thread-name-changes and
      // disable-thread-name-changes both set recordThreadNameChanges, so the one that comes later
      // in the option text wins.
      into.*(w.flag) = w.value;
      if (w.message != nullptr) MessageUtil::printMessage("%s", w.message);
      return true;
    }
  }
  return false;
}

// A repeated option overwrites its earlier value, except sysprop=, whose entries add up. The
// prefixes can be tested in any order, because each one is compared from the start of the token
// and includes its '=': "samplingstack=5" is not taken for "stack=", nor "debugFile=x" for
// "debug=".
void applyToken(AgentOptions& into, SessionOptionNumbers& numbers, const std::string& token) {
  std::string v;
  if (startsWith(token, "loc=", &v)) {
    into.hasLoc = true;
    into.loc = v;
  } else if (startsWith(token, "port=", &v)) {
    int n = parseOptionNumber(v.c_str());
    // Text without digits and numbers too large for an int arrive as 0 and fail here too. With
    // port=0 or port=70000 the port set before stays in force.
    if (n >= kMinPort && n <= kMaxPort) {
      numbers.port = n;
    } else {
      // A number that is no TCP port would bind another one (or none).
      MessageUtil::printMessage("Invalid port %s, ignored.", v.c_str());
    }
  } else if (startsWith(token, "samplingstack=", &v)) {
    int n = parseOptionNumber(v.c_str());
    if (n > 0) {
      numbers.samplingStackSize = n;
      MessageUtil::printMessage("Setting sampling stack size to %d.", n);
    }
  } else if (startsWith(token, "stack=", &v)) {
    int n = parseOptionNumber(v.c_str());
    if (n > 0) {
      numbers.stackSize = n;
      MessageUtil::printMessage("Setting stack size to %d.", n);
    }
  } else if (token == "nowait") {
    into.nowait.store(true);
    MessageUtil::printMessage("Don't wait for frontend to connect.");
  } else if (startsWith(token, "debug=", &v)) {
    // Text without digits, or a number that does not fit, sets level 0, while the message shows
    // the text as it was given.
    MessageUtil::setDebugLevel(parseOptionNumber(v.c_str()));
    MessageUtil::printMessage("Setting debug level to %s.", v.c_str());
  } else if (startsWith(token, "debugFile=", &v)) {
    MessageUtil::setDebugFile(v.c_str());
    MessageUtil::printMessage("Setting debug file to %s.", v.c_str());
  } else if (startsWith(token, "debugFilter=", &v)) {
    MessageUtil::setDebugFilter(v.c_str());
    MessageUtil::printMessage("Setting debug filter to %s.", v.c_str());
  } else if (startsWith(token, "address=", &v)) {
    into.hasAddress = true;
    into.address = v;
  } else if (startsWith(token, "id=", &v)) {
    // A number that does not fit leaves the wanted id as it was (it would
    // otherwise select session 0).
    readOptionNumber(v.c_str(), &into.wantedSessionId);
  } else if (startsWith(token, "config=", &v)) {
    // Paths are kept in the system's narrow encoding (UTF-8), at most 8192 characters.
    into.configPath = v.substr(0, 8192);
  } else if (startsWith(token, "sysprop=", &v)) {
    std::size_t eq = v.find('=');
    // Splits at the first '=', so "sysprop=a=b=c" sets a to "b=c". A pair with an empty name or an
    // empty value is dropped without a message.
    if (eq != std::string::npos && eq > 0 && eq + 1 < v.size()) {
      into.systemProperties.push_back(SystemProperty{v.substr(0, eq), v.substr(eq + 1)});
    }
  } else if (!applyWord(into, token)) {
    MessageUtil::printMessage("Unknown parameter %s, ignored.", token.c_str());
  }
}

} // namespace

// Apart from configPath and threadProfiling, a field keeps its earlier value unless a token sets
// it, so a second parse into the same record builds on the first.
void parseOptionsInto(AgentOptions& into, SessionOptionNumbers& numbers, const char* options) {
  into.configPath.clear();
  if (options != nullptr) {
    // Work on a copy: the JVM's option text stays untouched.
    std::string text(options);
    std::size_t start = 0;
    // The last token puts `comma` at the end of the text and `start` one past it, which ends the
    // loop. "a,,b" is cut into 0-1, 2-2 and 3-4; the empty middle piece is skipped, as is the one
    // behind a trailing comma.
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      if (comma > start) applyToken(into, numbers, text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  // Computed after the loop, so the position of the two words in the text does not matter. It also
  // runs for a null text and then uses the flags already in the record.
  into.threadProfiling.store(!into.disableThreadProfiling && !into.nowait.load());
}

void parseOptions(LiveProfilingSession* session, const char* options) {
  // Starting from the session's own numbers means that an option that is missing or rejected
  // writes the same value back.
  SessionOptionNumbers numbers{session->_port, session->_stackSize, session->_samplingStackSize};
  parseOptionsInto(gAgentOptions, numbers, options);
  session->_port = numbers.port;
  session->_stackSize = numbers.stackSize;
  session->_samplingStackSize = numbers.samplingStackSize;
}

} // namespace mervolant
