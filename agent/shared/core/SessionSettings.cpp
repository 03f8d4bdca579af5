/*
 * Reads the profiling configuration of one session from XML, taken either from a file or from a
 * request stream, and can send the same XML back later. Both ways start with beginReading, which
 * sets up a fresh parse state, and then run a ConfigXmlParser over the text. The element handlers
 * share that parse state: the session element with the wanted id opens the part that counts, and
 * container elements set flags that decide where nested method elements go. The method sets own
 * their specs, which are released in the destructor.
 */
#include "core/SessionSettings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/AgentOptions.h"
#include "core/ConfigXmlParser.h"
#include "runtime/MethodSpec.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

// Set as the last step of readConfigFile and readFromStream, so it stays unchanged when a read
// fails.
std::atomic<bool> gConfigurationRead{false};

namespace {

// Configuration files are read and copied in pieces of this size.
constexpr int kConfigChunkSize = 8192;

// How much of a settings text that does not parse is shown.
constexpr std::size_t kShownConfigTextLength = 2048;

// The received text is taken in pieces of at most this size, so that memory
// grows with the bytes that really arrive, not with the announced length.
constexpr std::int32_t kReceivePieceSize = 65536;

// Probe ids of the built-in probes, by the name attribute of a probe element.
struct BuiltinProbe {
  const char* name;
  std::int32_t id;
};
// The ids are indexes into the probes array. A name that is not listed here makes readProbe fall
// back to the type attribute.
constexpr BuiltinProbe kBuiltinProbes[] = {
    {"builtin.JdbcProbe", 1},         {"builtin.JmsProbe", 2},
    {"builtin.JndiProbe", 3},         {"builtin.ServletProbe", 4},
    {"builtin.ClassLoaderProbe", 5},  {"builtin.TrackingInterceptor", 9},
    {"builtin.FileProbe", 10},        {"builtin.SocketProbe", 11},
    {"builtin.ProcessProbe", 12},     {"builtin.PersistenceProbe", 14},
    {"builtin.ExceptionProbe", 19},   {"builtin.RmiProbe", 32},
    {"builtin.WsProbe", 33},          {"builtin.MongoDbProbe", 35},
    {"builtin.CassandraProbe", 36},   {"builtin.HbaseProbe", 37},
    {"builtin.MBeanInterceptor", 39},
};

constexpr int kTrackingProbe = 9;
constexpr int kTrackingCompanionProbe = 34;
constexpr int kPersistenceProbe = 14;
constexpr int kComponentDetectionProbe = 38;

// Returns 0 for a null or unknown name, which is unambiguous because no entry of the table has id
// 0.
std::int32_t builtinProbeId(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  for (const BuiltinProbe& probe : kBuiltinProbes) {
    if (std::strcmp(probe.name, name) == 0) {
      return probe.id;
    }
  }
  return 0;
}

// Integers are read as the option parser reads them: optional blanks and sign,
// then the leading decimal digits; 0 without digits or beyond the int range.
std::int32_t intAttribute(const char** attributes, const char* name, const char* defaultValue) {
  return parseOptionNumber(findXmlAttribute(name, attributes, defaultValue));
}

// Only the exact text "true" counts; "TRUE" or "1" is false. The default applies only when the
// attribute is absent, not when it is empty.
bool boolAttribute(const char** attributes, const char* name, const char* defaultValue) {
  return std::strcmp(findXmlAttribute(name, attributes, defaultValue), "true") == 0;
}

} // namespace

// The parse state owns its copy on disk, so replacing the state in beginReading also removes the
// copy of the previous read.
ConfigParseState::~ConfigParseState() { deleteTempCopy(); }

void ConfigParseState::deleteTempCopy() {
  if (!tempCopyPath.empty()) {
    platform::removeFile(tempCopyPath.c_str());
    tempCopyPath.clear();
  }
}

SessionSettings::SessionSettings()
    : invocationMethods(0.75f), exceptionalMethods(0.75f), ignoredMethods(0.75f), splitMethods(0.75f),
      complexityMethods(0.75f) {
  for (bool& probe : probes) {
    probe = false;
  }
  // On until a wanted session element is read; readSessionAttributes then overwrites it with the
  // componentDetection attribute, which is false when absent.
  probes[kComponentDetectionProbe] = true;
}

// The sets hold plain pointers to specs made by newMethodSpec, so each set has to be emptied
// through freeMethodSet.
SessionSettings::~SessionSettings() {
  freeMethodSet(invocationMethods);
  freeMethodSet(exceptionalMethods);
  freeMethodSet(ignoredMethods);
  freeMethodSet(splitMethods);
  freeMethodSet(complexityMethods);
}

void SessionSettings::beginReading(std::int32_t wantedId) {
  parseState_.reset(new ConfigParseState(wantedId));
  filterStrings.clear();
}

void SessionSettings::deleteConfigCopy() {
  if (parseState_) {
    parseState_->deleteTempCopy();
  }
}

// Parses the file and copies it in a single pass, so the copy holds the same bytes that were
// parsed. Failing to open or parse the file, or to find the wanted session, ends the process;
// failing to make the copy does not.
void SessionSettings::readConfigFile(const std::string& path, std::int32_t wantedId) {
  beginReading(wantedId);

  // The copy lets the configuration be sent back later even if the file
  // changes; without it the configuration still counts as read.
  std::string copyPath = createTempFile("mvc", getTempDir(nullptr), true);
  std::FILE* copy = copyPath.empty() ? nullptr : std::fopen(copyPath.c_str(), "wb");
  if (copy == nullptr && !copyPath.empty()) {
    platform::removeFile(copyPath.c_str());
    copyPath.clear();
  }

  // The process ends without destructors: the copy is deleted first.
  auto dropCopy = [&copy, &copyPath]() {
    if (copy != nullptr) {
      std::fclose(copy);
      copy = nullptr;
    }
    if (!copyPath.empty()) {
      platform::removeFile(copyPath.c_str());
      copyPath.clear();
    }
  };

  ConfigXmlParser parser(this);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    MessageUtil::printMessage("Could not open config file: %s", path.c_str());
    dropCopy();
    platform::exitProcessNow(-1);
  }

  char buffer[kConfigChunkSize];
  bool isFinal = false;
  do {
    // A file of 20000 bytes arrives as pieces of 8192, 8192 and 3616, the last one final; one of
    // 16384 bytes needs a third read that returns 0.
    std::size_t length = std::fread(buffer, 1, sizeof buffer, file);
    // A short piece is the last; a file of whole pieces ends with an empty one.
    isFinal = length < sizeof buffer;
    if (!parser.parse(buffer, static_cast<int>(length), isFinal)) {
      MessageUtil::printMessage("%s at line %d", parser.errorText(), parser.errorLine());
      dropCopy();
      platform::exitProcessNow(-1);
    }
    if (copy != nullptr && length > 0 && std::fwrite(buffer, 1, length, copy) != length) {
      dropCopy(); // reading goes on without a copy
    }
  } while (!isFinal);
  std::fclose(file);

  if (copy != nullptr) {
    std::FILE* complete = copy;
    // Cleared before closing, so that dropCopy in the failure branch only deletes the file and
    // does not close it a second time.
    copy = nullptr;
    // Closing flushes buffered bytes and can still fail, for instance on a full disk. Only a copy
    // that closed without error is handed to the parse state.
    if (std::fclose(complete) == 0) {
      parseState_->tempCopyPath = copyPath;
    } else {
      dropCopy();
    }
  }

  // A caller that passes NO_WANTED_SESSION accepts a configuration in which no session matched.
  if (!parseState_->wantedSessionFound && wantedId != NO_WANTED_SESSION) {
    MessageUtil::printMessage("Could not find session with id: %d", wantedId);
    // The path now belongs to the parse state, whose destructor will not run when the process ends
    // here.
    parseState_->deleteTempCopy();
    platform::exitProcessNow(-1);
  }
  gConfigurationRead = true;
}

// Expects the session id, the text length, the text, a string and a byte, in this order. Unlike
// readConfigFile it reports a problem and returns false, leaving the process running.
bool SessionSettings::readFromStream(DataReader* reader) {
  std::int32_t sessionId = reader->readInt();
  std::int32_t length = reader->readInt();
  if (reader->isFailed()) {
    MessageUtil::printMessage("The settings request ended early.");
    return false;
  }
  if (length < 0 || length > kMaxConfigTextLength) {
    MessageUtil::printMessage("Invalid configuration length in the settings request: %d", length);
    return false;
  }

  std::string text;
  while (static_cast<std::int32_t>(text.size()) < length) {
    std::int32_t done = static_cast<std::int32_t>(text.size());
    std::int32_t piece = length - done < kReceivePieceSize ? length - done : kReceivePieceSize;
    // Grows the text by one piece and fills it in place: 150000 bytes are taken as 65536, 65536
    // and 18928. The length was checked above, so the sums stay within an int.
    text.resize(static_cast<std::size_t>(done + piece));
    int got = reader->readFully(&text[static_cast<std::size_t>(done)], piece);
    if (got != piece || reader->isFailed()) {
      MessageUtil::printMessage("The settings request ended after %d of %d configuration bytes.", done + got, length);
      return false;
    }
  }

  beginReading(sessionId);
  parseState_->configLength = length;
  // The parse state keeps the text for writeConfig. The parser must use it from there, since the
  // local string has been moved from.
  parseState_->configText = std::move(text);
  const std::string& xml = parseState_->configText;

  ConfigXmlParser parser(this);
  if (!parser.parse(xml.data(), length, true)) {
    MessageUtil::printMessage("%s at line %d (%d, %d)", parser.errorText(), parser.errorLine(), sessionId, length);
    // The text comes from the peer: only a bounded, escaped excerpt of it
    // reaches the application's output, on one line.
    std::string excerpt = MessageUtil::printableExcerpt(xml.data(), xml.size(), kShownConfigTextLength);
    std::printf("---------------------------------\n%s\n---------------------------------\n", excerpt.c_str());
    std::fflush(stdout);
    return false;
  }
  if (!parseState_->wantedSessionFound && sessionId != NO_WANTED_SESSION) {
    MessageUtil::printMessage("Could not find session with id: %d", sessionId);
    return false;
  }

  // The request goes on with a string and a flag that the agent does not use.
  std::free(reader->readString());
  reader->readByte();
  if (reader->isFailed()) {
    MessageUtil::printMessage("The settings request ended early.");
    return false;
  }
  gConfigurationRead = true;
  return true;
}

// Sends the wanted id, the length and the XML bytes. The bytes come from the temporary copy if
// there is one, otherwise from the text kept in memory; before any read the reply is two zeros.
void SessionSettings::writeConfig(DataWriter* writer) const {
  if (!parseState_) {
    writer->writeInt(0);
    writer->writeInt(0);
    return;
  }
  writer->writeInt(parseState_->wantedId);
  if (!parseState_->tempCopyPath.empty()) {
    std::FILE* file = std::fopen(parseState_->tempCopyPath.c_str(), "rb");
    if (file == nullptr) {
      MessageUtil::printMessage("Could not open config file: %s", parseState_->tempCopyPath.c_str());
      // The id is already written, so a zero length completes the reply in the form the receiver
      // expects.
      writer->writeInt(0);
      return;
    }
    std::vector<char> bytes;
    char buffer[kConfigChunkSize];
    std::size_t length;
    // The whole copy is gathered first because its length goes ahead of the bytes. Reading stops
    // before the total would exceed what the 32-bit length can hold.
    while ((length = std::fread(buffer, 1, sizeof buffer, file)) > 0 && bytes.size() + length <= INT_MAX) {
      bytes.insert(bytes.end(), buffer, buffer + length);
    }
    std::fclose(file);
    writer->writeInt(static_cast<std::int32_t>(bytes.size()));
    if (!bytes.empty()) {
      writer->writeBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
    return;
  }
  writer->writeInt(parseState_->configLength);
  if (parseState_->configLength > 0) {
    writer->writeBytes(parseState_->configText.data(), parseState_->configLength);
  }
}

// Needs the parse state made by beginReading. Container elements only set a flag here, and method
// elements nested in them are sorted by these flags in readMethod.
void SessionSettings::startElement(const char* name, const char** attributes) {
  ConfigParseState& state = *parseState_;
  if (std::strcmp(name, "session") == 0) {
    readSessionAttributes(attributes);
    return;
  }
  // The session element is handled before this test because it is what opens the wanted session;
  // everything in other sessions is skipped.
  if (!state.insideWantedSession) {
    return;
  }
  if (std::strcmp(name, "filter") == 0) {
    // The flag comes from the attributes of the enclosing session element, which are read before
    // any nested filter arrives.
    if (!state.samplingNoFilters) {
      readFilter(attributes);
    }
  } else if (std::strcmp(name, "probe") == 0) {
    readProbe(attributes);
  } else if (std::strcmp(name, "methodInvocation") == 0) {
    state.inMethodInvocation = true;
  } else if (std::strcmp(name, "customProbe") == 0) {
    state.inCustomProbe = true;
  } else if (std::strcmp(name, "exceptionalMethods") == 0) {
    state.inExceptionalMethods = true;
  } else if (std::strcmp(name, "ignoredMethods") == 0) {
    state.inIgnoredMethods = true;
  } else if (std::strcmp(name, "splitMethods") == 0) {
    state.inSplitMethods = true;
    // Indexes count from 0 within each splitMethods element.
    state.splitIndex = 0;
  } else if (std::strcmp(name, "complexityMethods") == 0) {
    state.inComplexityMethods = true;
    state.complexityIndex = 0;
  } else if (std::strcmp(name, "method") == 0) {
    readMethod(attributes);
  }
}

void SessionSettings::endElement(const char* name) {
  ConfigParseState& state = *parseState_;
  if (std::strcmp(name, "session") == 0) {
    // Closes the part that counts, while wantedSessionFound stays set for the check after parsing.
    state.insideWantedSession = false;
  } else if (std::strcmp(name, "methodInvocation") == 0) {
    state.inMethodInvocation = false;
  } else if (std::strcmp(name, "customProbe") == 0) {
    state.inCustomProbe = false;
  } else if (std::strcmp(name, "exceptionalMethods") == 0) {
    state.inExceptionalMethods = false;
  } else if (std::strcmp(name, "ignoredMethods") == 0) {
    state.inIgnoredMethods = false;
  } else if (std::strcmp(name, "splitMethods") == 0) {
    state.inSplitMethods = false;
  } else if (std::strcmp(name, "complexityMethods") == 0) {
    state.inComplexityMethods = false;
  }
}

void SessionSettings::readSessionAttributes(const char** attributes) {
  ConfigParseState& state = *parseState_;
  // A session without an id counts as -1. For other ids the method returns before changing any
  // setting.
  if (intAttribute(attributes, "id", "-1") != state.wantedId) {
    return;
  }
  configured = true;
  state.insideWantedSession = true;
  state.wantedSessionFound = true;

  disableCPUProfiling = boolAttribute(attributes, "disableCPUProfiling", "false");
  allocTreeRecordingType = intAttribute(attributes, "allocTreeRecordingType", "1");
  timeType = intAttribute(attributes, "timeType", "0");
  recordCPUOnStartup = boolAttribute(attributes, "recordCPUOnStartup", "false");
  recordAllocOnStartup = boolAttribute(attributes, "recordAllocOnStartup", "false");
  enableTriggersOnStartup = boolAttribute(attributes, "enableTriggersOnStartup", "false");
  instrumentationType = intAttribute(attributes, "instrumentationType", "0");
  lineNumbers = boolAttribute(attributes, "lineNumbers", "false");
  samplingPayloadCallStacks = boolAttribute(attributes, "samplingPayloadCallStacks", "false");
  threadResolvedCallSites = boolAttribute(attributes, "threadResolvedCallSites", "false");
  // For other instrumentation types the attribute is ignored and filter elements are handled as
  // usual.
  if (instrumentationType == 3) {
    state.samplingNoFilters = boolAttribute(attributes, "samplingNoFilters", "false");
  }
  showSubclassMethods = boolAttribute(attributes, "showSubclassMethods", "false");
  samplingFrequency = intAttribute(attributes, "samplingFrequency", "5");
  if (samplingFrequency < MIN_SAMPLING_FREQUENCY) {
    // Later code divides by the interval.
    samplingFrequency = MIN_SAMPLING_FREQUENCY;
  }
  componentDetection = boolAttribute(attributes, "componentDetection", "false");
  probes[kComponentDetectionProbe] = componentDetection;
  utilConcurrentHandling = boolAttribute(attributes, "utilConcurrentHandling", "false");
  chronoHeap = boolAttribute(attributes, "chronoHeap", "false");
  allUrls = boolAttribute(attributes, "allUrls", "false");
  recordArrayAlloc = boolAttribute(attributes, "recordArrayAlloc", "false");
  instrumentNativeMethods = boolAttribute(attributes, "instrumentNativeMethods", "false");
  exceptionalCap = intAttribute(attributes, "exceptionalCap", "5");
  splittingCap = intAttribute(attributes, "splittingCap", "100");
  exceptionalTimeType = intAttribute(attributes, "exceptionalTimeType", "4");
  // The one flag in this method that is on when its attribute is absent.
  autoTuneInstrumentation = boolAttribute(attributes, "autoTuneInstrumentation", "true");
  autoTuneMinPerMille = intAttribute(attributes, "autoTuneMinPerMille", "10");
  autoTuneMaxAverage = intAttribute(attributes, "autoTuneMaxAverage", "100");
  showSystemThreads = boolAttribute(attributes, "showSystemThreads", "false");
}

// Turns a filter element into one string whose first character tells its type: inclusive with the
// name com.example. becomes +com.example. and any type other than ignored or inclusive gets the
// exclamation mark. The order of the elements is kept.
void SessionSettings::readFilter(const char** attributes) {
  const char* type = findXmlAttribute("type", attributes, "exclusive");
  const char* name = findXmlAttribute("name", attributes, "");
  char sign = '!';
  if (std::strcmp(type, "ignored") == 0) {
    sign = '-';
  } else if (std::strcmp(type, "inclusive") == 0) {
    sign = '+';
  }
  std::string filter(1, sign);
  filter += name;
  addFilterString(filterStrings, filter);
}

void SessionSettings::readProbe(const char** attributes) {
  // The empty default means that a probe without an enabled attribute stays off, whereas a method
  // without one counts as enabled in readMethod.
  if (!boolAttribute(attributes, "enabled", "")) {
    return;
  }
  // A known built-in name takes precedence, and the type attribute is only consulted when the name
  // gives no id.
  std::int64_t id = builtinProbeId(findXmlAttribute("name", attributes, nullptr));
  if (id == 0) {
    id = intAttribute(attributes, "type", "0");
  }
  // In 64 bits, so that negating the most negative int cannot overflow.
  if (id < 0) {
    // A negative type selects the same probe as its positive value: -12 becomes 12.
    id = -id;
  }
  if (id == 0) {
    return;
  }
  // The id is used as an array index below, so this bound must be checked first. It also catches
  // 2147483648, the result of negating the smallest int.
  if (id >= MAX_INTERCEPTORS) {
    MessageUtil::printMessage("Could not set annotation %lld. Please raise MAX_INTERCEPTORS", static_cast<long long>(id));
    return;
  }
  // The tracking probe works as a pair: enabling 9 also enables 34.
  if (id == kTrackingProbe) {
    probes[kTrackingProbe] = true;
    probes[kTrackingCompanionProbe] = true;
  } else if (id == kPersistenceProbe) {
    // One element controls five entries: 14 to 17 can each be turned off by their own attribute
    // and are on when it is absent, while 18 is on in any case.
    probes[14] = boolAttribute(attributes, "hibernate3", "true");
    probes[15] = boolAttribute(attributes, "hibernate4", "true");
    probes[16] = boolAttribute(attributes, "eclipseLink23", "true");
    probes[17] = boolAttribute(attributes, "openJpa21", "true");
    probes[18] = true;
  } else {
    probes[id] = true;
  }
}

// Chooses the target set from the container flags, testing them in a fixed order, so the first one
// set wins. A method element outside these containers is ignored.
void SessionSettings::readMethod(const char** attributes) {
  ConfigParseState& state = *parseState_;
  if (!boolAttribute(attributes, "enabled", "true")) {
    return;
  }
  MethodSpecSet* set = nullptr;
  std::int32_t* counter = nullptr;
  bool dotsToSlashes = false;
  if (state.inMethodInvocation || state.inCustomProbe) {
    set = &invocationMethods;
  } else if (state.inIgnoredMethods) {
    set = &ignoredMethods;
  } else if (state.inSplitMethods) {
    set = &splitMethods;
    counter = &state.splitIndex;
  } else if (state.inComplexityMethods) {
    set = &complexityMethods;
    counter = &state.complexityIndex;
  } else if (state.inExceptionalMethods) {
    set = &exceptionalMethods;
    // Only the class names of exceptional methods are converted, so java.lang.String is stored as
    // java/lang/String.
    dotsToSlashes = true;
  } else {
    return;
  }

  MethodSpec* spec = newMethodSpec(findXmlAttribute("className", attributes, ""),
                                   findXmlAttribute("methodName", attributes, ""),
                                   findXmlAttribute("signature", attributes, ""), dotsToSlashes);
  // Split and complexity methods get their position as index, all others -1. The index is set
  // before the spec is known to be new.
  spec->index = counter != nullptr ? *counter : -1;
  if (set->containsKey(spec)) {
    deleteMethodSpec(spec); // already in the set: the first entry keeps its index
    return;
  }
  // The spec is both key and value, and the set owns it from here on; freeing the value alone
  // therefore releases the entry completely.
  set->put(spec, spec);
  if (counter != nullptr) {
    // Advances only after an insertion, so duplicates leave no gap: for A, B, A, C the indexes are
    // A 0, B 1 and C 2.
    ++*counter;
  }
}

// The array alternates names and values and ends with a null name, as in id, 5, null. The result
// points into the array or is the default itself, so it is not to be freed, and it is null if the
// default is null.
const char* findXmlAttribute(const char* name, const char** attributes, const char* defaultValue) {
  if (attributes != nullptr) {
    for (const char** a = attributes; a[0] != nullptr; a += 2) {
      if (std::strcmp(a[0], name) == 0) {
        return a[1];
      }
    }
  }
  return defaultValue;
}

std::string trimWhitespace(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // The cast is needed because isspace is undefined for negative values, which plain char can have
  // for non-ASCII bytes.
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return text.substr(begin, end - begin);
}

void addFilterString(std::vector<std::string>& list, const std::string& text) {
  std::string trimmed = trimWhitespace(text);
  if (!trimmed.empty()) {
    list.push_back(std::move(trimmed));
  }
}

// Between the deletions and clear() the entries point to freed specs, so the set must not be
// searched in between. Afterwards it is empty and can be filled again.
void freeMethodSet(MethodSpecSet& set) {
  MethodSpecSet::Enumerator entries = set.enumerator();
  while (MethodSpecSet::Entry* entry = entries.nextElement()) {
    deleteMethodSpec(entry->value);
  }
  set.clear();
}

namespace {

char* copyText(const char* text, std::int32_t length) {
  // One extra character for the NUL. The array form of new matches the delete[] calls in
  // deleteMethodSpec.
  char* copy = new char[static_cast<std::size_t>(length) + 1];
  std::memcpy(copy, text, static_cast<std::size_t>(length));
  copy[length] = '\0';
  return copy;
}

std::int32_t textLength(const char* text) {
  return text != nullptr ? static_cast<std::int32_t>(std::strlen(text)) : 0;
}

} // namespace

MethodSpec* newMethodSpec(const char* className, const char* methodName, const char* signature, bool dotsToSlashes) {
  // With * as the method name any given signature is replaced by *, so the spec is not limited to
  // one overload.
  if (methodName != nullptr && std::strcmp(methodName, "*") == 0) {
    signature = "*";
  }
  // Null arguments become empty strings of length 0, so the three texts of a spec are never null
  // and each is a separate allocation.
  MethodSpec* spec = new MethodSpec();
  spec->nameLength = textLength(methodName);
  spec->name = copyText(methodName != nullptr ? methodName : "", spec->nameLength);
  spec->signatureLength = textLength(signature);
  spec->signature = copyText(signature != nullptr ? signature : "", spec->signatureLength);
  spec->classNameLength = textLength(className);
  // Kept in a writable variable so that dots can be replaced in place; this swaps single
  // characters, so the length stored above stays right.
  char* name = copyText(className != nullptr ? className : "", spec->classNameLength);
  if (dotsToSlashes) {
    for (char* c = name; *c != '\0'; ++c) {
      if (*c == '.') {
        *c = '/';
      }
    }
  }
  spec->className = name;
  return spec;
}

// Releases the three texts before the spec that holds their pointers. It fits only specs whose
// texts were allocated with new[], as newMethodSpec does.
void deleteMethodSpec(MethodSpec* spec) {
  if (spec != nullptr) {
    delete[] spec->name;
    delete[] spec->signature;
    delete[] spec->className;
    delete spec;
  }
}

} // namespace mervolant
