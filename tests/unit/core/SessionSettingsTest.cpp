/*
 * Checks how SessionSettings takes its values from XML, out of a file or a request stream, and how
 * it writes the configuration text back. Fixture files are covered by a table: the record is
 * copied into a plain struct after reading, and that struct and the expected one are compared as
 * text. The two inputs fail differently: a bad file ends the process with status 255, which needs
 * death tests, while a bad request makes readFromStream return false and leave a message on
 * standard error. Helpers build requests and expected output byte by byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/SessionSettings.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) {
  return std::string(MERVOLANT_TEST_SOURCE_DIR) + "/tests/unit/core/fixtures/" + name;
}

// Binary mode keeps line ends as they are, so two files can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory of the test, removed again at the end.
class ScratchDir {
public:
  std::string file(const std::string& name, const std::string& content) const {
    // The stream on the next line is a temporary: it is flushed and closed at the end of its
    // statement, so the file is complete before its path is returned. Binary mode keeps its size
    // equal to that of content.
    std::string p = (dir_.path() / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path() const { return dir_.path().string(); }

private:
  test::ScratchDirectory dir_{"mv-settings-test"};
};

// The flush comes before the bytes are taken, so that nothing the writer may still hold back is
// missed.
std::vector<char> written(const SessionSettings& settings) {
  CharVectorDataWriter writer(nullptr, nullptr);
  settings.writeConfig(&writer);
  writer.flush();
  return writer.getBytes();
}

void appendInt(std::string& out, std::int32_t v) {
  // Shifts the unsigned value and puts the high byte first, which gives the same bytes on any
  // host. For example, 8192 becomes 00 00 20 00 and -1 becomes FF FF FF FF.
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  const char bytes[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                         static_cast<char>(u)};
  out.append(bytes, 4);
}

std::vector<char> bytesOf(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// Everything a reading can change, as comparable text.
std::string methodSet(const MethodSpecSet& set) {
  std::vector<std::string> entries;
  MethodSpecSet::Enumerator e = set.enumerator();
  while (MethodSpecSet::Entry* entry = e.nextElement()) {
    const MethodSpec* m = entry->value;
    // The texts are built from pointer and length, so they need not end in a zero byte. The index
    // after # is part of the comparison; in the cases below it is -1 outside the split and
    // complexity sets.
    entries.push_back(std::string(m->className, static_cast<std::size_t>(m->classNameLength)) + " " +
                      std::string(m->name, static_cast<std::size_t>(m->nameLength)) + " " +
                      std::string(m->signature, static_cast<std::size_t>(m->signatureLength)) + " #" +
                      std::to_string(m->index));
  }
  // Sorting makes the text independent of the order in which the set hands out its entries, so
  // expected strings have to list methods alphabetically.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& s : entries) {
    out += s + "; ";
  }
  return out;
}

// The initial values are themselves an expectation: the first read case compares them with a
// SessionSettings that has read nothing. Changing a default in the record means changing it here
// too. A new field also has to be added to capture and describe, or no test compares it.
struct Fields {
  bool disableCPUProfiling = false;
  bool showSubclassMethods = false;
  int timeType = 1;
  int instrumentationType = 3;
  bool lineNumbers = false;
  bool samplingPayloadCallStacks = false;
  bool threadResolvedCallSites = false;
  int samplingFrequency = 5;
  bool chronoHeap = true;
  bool recordArrayAlloc = true;
  bool instrumentNativeMethods = true;
  bool showSystemThreads = false;
  bool allUrls = false;
  bool autoTuneInstrumentation = true;
  int autoTuneMinPerMille = 10;
  int autoTuneMaxAverage = 100;
  int splittingCap = 100;
  int exceptionalCap = 5;
  int exceptionalTimeType = 4;
  bool recordCPUOnStartup = false;
  bool recordAllocOnStartup = false;
  bool enableTriggersOnStartup = true;
  int allocTreeRecordingType = 1;
  std::vector<int> probes{38};
  bool componentDetection = true;
  std::vector<std::string> filters;
  bool utilConcurrentHandling = true;
  bool configured = false;
  bool samplingNoFilters = false;
  std::string invocation, exceptional, ignored, split, complexity;
};

Fields capture(const SessionSettings& s) {
  Fields f;
  f.disableCPUProfiling = s.disableCPUProfiling;
  f.showSubclassMethods = s.showSubclassMethods;
  f.timeType = s.timeType;
  f.instrumentationType = s.instrumentationType;
  f.lineNumbers = s.lineNumbers;
  f.samplingPayloadCallStacks = s.samplingPayloadCallStacks;
  f.threadResolvedCallSites = s.threadResolvedCallSites;
  f.samplingFrequency = s.samplingFrequency;
  f.chronoHeap = s.chronoHeap;
  f.recordArrayAlloc = s.recordArrayAlloc;
  f.instrumentNativeMethods = s.instrumentNativeMethods;
  f.showSystemThreads = s.showSystemThreads;
  f.allUrls = s.allUrls;
  f.autoTuneInstrumentation = s.autoTuneInstrumentation;
  f.autoTuneMinPerMille = s.autoTuneMinPerMille;
  f.autoTuneMaxAverage = s.autoTuneMaxAverage;
  f.splittingCap = s.splittingCap;
  f.exceptionalCap = s.exceptionalCap;
  f.exceptionalTimeType = s.exceptionalTimeType;
  f.recordCPUOnStartup = s.recordCPUOnStartup;
  f.recordAllocOnStartup = s.recordAllocOnStartup;
  f.enableTriggersOnStartup = s.enableTriggersOnStartup;
  f.allocTreeRecordingType = s.allocTreeRecordingType;
  // The struct starts with probe 38 in the list, so it is emptied before the enabled ids are
  // collected. They come out in ascending order, which is how expected lists must be written.
  f.probes.clear();
  for (int id = 0; id < MAX_INTERCEPTORS; ++id) {
    if (s.probes[id]) {
      f.probes.push_back(id);
    }
  }
  f.componentDetection = s.componentDetection;
  f.filters = s.filterStrings;
  f.utilConcurrentHandling = s.utilConcurrentHandling;
  f.configured = s.configured;
  // The parse state can be null, as for a record that has read nothing; the flag then counts as
  // false.
  f.samplingNoFilters = s.parseState() != nullptr && s.parseState()->samplingNoFilters;
  f.invocation = methodSet(s.invocationMethods);
  f.exceptional = methodSet(s.exceptionalMethods);
  f.ignored = methodSet(s.ignoredMethods);
  f.split = methodSet(s.splitMethods);
  f.complexity = methodSet(s.complexityMethods);
  return f;
}

// Puts each field on a line of its own, so that a failed comparison of two such texts shows which
// field differs.
std::string describe(const Fields& f) {
  std::ostringstream o;
  o << "disableCPUProfiling=" << f.disableCPUProfiling << "\nshowSubclassMethods=" << f.showSubclassMethods
    << "\ntimeType=" << f.timeType << "\ninstrumentationType=" << f.instrumentationType
    << "\nlineNumbers=" << f.lineNumbers << "\nsamplingPayloadCallStacks=" << f.samplingPayloadCallStacks
    << "\nthreadResolvedCallSites=" << f.threadResolvedCallSites << "\nsamplingFrequency=" << f.samplingFrequency
    << "\nchronoHeap=" << f.chronoHeap << "\nrecordArrayAlloc=" << f.recordArrayAlloc
    << "\ninstrumentNativeMethods=" << f.instrumentNativeMethods << "\nshowSystemThreads=" << f.showSystemThreads
    << "\nallUrls=" << f.allUrls << "\nautoTuneInstrumentation=" << f.autoTuneInstrumentation
    << "\nautoTuneMinPerMille=" << f.autoTuneMinPerMille << "\nautoTuneMaxAverage=" << f.autoTuneMaxAverage
    << "\nsplittingCap=" << f.splittingCap << "\nexceptionalCap=" << f.exceptionalCap
    << "\nexceptionalTimeType=" << f.exceptionalTimeType << "\nrecordCPUOnStartup=" << f.recordCPUOnStartup
    << "\nrecordAllocOnStartup=" << f.recordAllocOnStartup
    << "\nenableTriggersOnStartup=" << f.enableTriggersOnStartup
    << "\nallocTreeRecordingType=" << f.allocTreeRecordingType << "\nprobes=";
  for (int id : f.probes) {
    o << id << ",";
  }
  o << "\ncomponentDetection=" << f.componentDetection << "\nfilters=";
  for (const std::string& s : f.filters) {
    o << "[" << s << "]";
  }
  o << "\nutilConcurrentHandling=" << f.utilConcurrentHandling << "\nconfigured=" << f.configured
    << "\nsamplingNoFilters=" << f.samplingNoFilters << "\ninvocation=" << f.invocation
    << "\nexceptional=" << f.exceptional << "\nignored=" << f.ignored << "\nsplit=" << f.split
    << "\ncomplexity=" << f.complexity << "\n";
  return o.str();
}

// What reading a session element without attributes gives.
Fields xmlDefaults() {
  // Starts from the initial values and changes only those that a reading sets otherwise. Fields
  // not named here, such as samplingFrequency with 5 or splittingCap with 100, come out the same
  // with or without a reading.
  Fields f;
  f.timeType = 0;
  f.instrumentationType = 0;
  f.chronoHeap = false;
  f.recordArrayAlloc = false;
  f.instrumentNativeMethods = false;
  f.enableTriggersOnStartup = false;
  f.componentDetection = false;
  // Probe 38 goes off along with componentDetection; in every expectation of the table the two are
  // on or off together.
  f.probes.clear();
  f.utilConcurrentHandling = false;
  f.configured = true;
  return f;
}

// The expectation is a function, so its Fields are built when the test runs and not while the
// static table is being set up.
struct ReadCase {
  const char* what;
  const char* fixture; // null: a new record, nothing read
  std::int32_t wantedId;
  std::function<Fields()> expected;
};

class SessionSettingsReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(SessionSettingsReadTest, FieldsAfterReading) {
  const ReadCase& c = GetParam();
  SessionSettings settings;
  if (c.fixture != nullptr) {
    settings.readConfigFile(fixture(c.fixture), c.wantedId);
  }
  EXPECT_EQ(describe(capture(settings)), describe(c.expected())) << c.what;
}

// Most expectations start from xmlDefaults and name just the differences, so each lambda shows
// what its fixture changes. NO_WANTED_SESSION leaves the record as new, even configured stays
// false.
const ReadCase kReadCases[] = {
    {"a new record has the initial values", nullptr, 0, [] { return Fields(); }},
    {"absent attributes give the XML defaults", "defaults.xml", 5, xmlDefaults},
    {"no session wanted reads nothing", "no_id.xml", NO_WANTED_SESSION, [] { return Fields(); }},
    {"every attribute of the session element", "all_attributes.xml", 3,
     [] {
       Fields f = xmlDefaults();
       f.disableCPUProfiling = true;
       f.allocTreeRecordingType = 2;
       f.timeType = 1;
       f.recordCPUOnStartup = true;
       f.recordAllocOnStartup = true;
       f.enableTriggersOnStartup = true;
       f.instrumentationType = 2;
       f.lineNumbers = true;
       f.samplingPayloadCallStacks = true;
       f.threadResolvedCallSites = true;
       // samplingNoFilters is read in sampling mode only, so the filter counts
       f.filters = {"+com.all."};
       f.showSubclassMethods = true;
       f.samplingFrequency = 50;
       f.componentDetection = true;
       f.probes = {38};
       f.utilConcurrentHandling = true;
       f.chronoHeap = true;
       f.allUrls = true;
       f.recordArrayAlloc = true;
       f.instrumentNativeMethods = true;
       // A negative cap is stored as it stands, whereas a sampling interval below 1 is raised to 1
       // in the cases further down.
       f.exceptionalCap = -7;
       f.splittingCap = 0; // beyond the int range
       f.exceptionalTimeType = 2;
       f.autoTuneInstrumentation = false; // "yes" is not "true"
       f.autoTuneMinPerMille = 20;
       f.autoTuneMaxAverage = 300;
       f.showSystemThreads = true;
       return f;
     }},
    {"only the wanted one of two sessions (2)", "two_sessions.xml", 2,
     [] {
       // The fixture holds two sessions with different values for the same settings. Anything
       // taken from session 1, such as its filter or probe 1, would show up here as a difference.
       Fields f = xmlDefaults();
       f.timeType = 2;
       f.instrumentationType = 3;
       f.lineNumbers = true;
       f.filters = {"-com.second."};
       f.probes = {10};
       f.ignored = "com.second.B call ()I #-1; ";
       return f;
     }},
    {"only the wanted one of two sessions (1)", "two_sessions.xml", 1,
     [] {
       Fields f = xmlDefaults();
       f.timeType = 1;
       f.instrumentationType = 1;
       f.samplingFrequency = 20;
       f.filters = {"+com.first."};
       f.probes = {1};
       f.ignored = "com.first.A run ()V #-1; ";
       return f;
     }},
    {"a session without id is session -1", "no_id.xml", -1,
     [] {
       // The same fixture is read above with NO_WANTED_SESSION and gives nothing, so that constant
       // and -1 are different requests: -1 selects the session that has no id.
       Fields f = xmlDefaults();
       f.samplingFrequency = 7;
       f.lineNumbers = true;
       f.filters = {"+org.noid."};
       return f;
     }},
    {"filter signs and trimming", "filters.xml", 1,
     [] {
       Fields f = xmlDefaults();
       // Order and duplicates are kept, and a sign without a name still makes an entry. Spaces go
       // from the ends of the finished string only, which is why those after the sign in "!
       // com.excluded." survive.
       f.filters = {"+", "+", "-com.ignored.", "!  com.excluded.", "!com.other.", "!com.untyped.", "-"};
       return f;
     }},
    {"sampling without filters; an interval of 0 is raised", "sampling_no_filters.xml", 1,
     [] {
       Fields f = xmlDefaults();
       // Type 3 is the sampling mode, the one in which samplingNoFilters is taken over. The
       // expected filter list stays empty.
       f.instrumentationType = 3;
       f.samplingNoFilters = true;
       f.samplingFrequency = 1;
       return f;
     }},
    {"samplingNoFilters outside sampling mode; a negative interval is raised", "sampling_no_filters.xml", 2,
     [] {
       Fields f = xmlDefaults();
       // With type 1 the flag stays false and the filter is kept. The interval is raised to 1 in
       // this mode as well.
       f.instrumentationType = 1;
       f.filters = {"+com.kept."};
       f.samplingFrequency = 1;
       return f;
     }},
    {"the probe table", "probes.xml", 1,
     [] {
       Fields f = xmlDefaults();
       f.componentDetection = true;
       // 127 is the highest id that is stored. The same fixture also names 128 and 200, which are
       // reported instead, as the test of the ids outside the table checks.
       f.probes = {1, 9, 14, 16, 18, 20, 21, 34, 38, 39, 127};
       return f;
     }},
    {"method sets, split indexes and container nesting", "methods.xml", 1,
     [] {
       Fields f = xmlDefaults();
       f.invocation = "com.inv.A run ()V #-1; com.inv.B * * #-1; ";
       f.ignored = "com.ign.C get ()I #-1; com.nest.H both ()V #-1; ";
       // Indexes run 0, 1, 2 for the methods of D and start again at 0 for G.
       f.split = "com.split.D a ()V #0; com.split.D c ()V #1; com.split.D d ()V #2; com.split.G again ()V #0; ";
       // The text is sorted by name but the index is not: sort has 0 and find has 1, although find
       // is listed first.
       f.complexity = "com.cx.E find (I)I #1; com.cx.E sort ([I)V #0; ";
       // This class name is expected with slashes, while the other sets have dots.
       f.exceptional = "com/exc/F handle ()V #-1; ";
       return f;
     }},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, SessionSettingsReadTest, testing::ValuesIn(kReadCases));

TEST(SessionSettingsTest, ProbeIdsOutsideTheTableAreReported) {
  SessionSettings settings;
  // Capturing has to start before the reading, since the messages are printed while the probes are
  // being set.
  testing::internal::CaptureStderr();
  settings.readConfigFile(fixture("probes.xml"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* id : {"128", "200"}) {
    EXPECT_NE(err.find(std::string("Mervolant> Could not set annotation ") + id + ". Please raise MAX_INTERCEPTORS\n"),
              std::string::npos)
        << err;
  }
  // The most negative int, negated, is still refused.
  EXPECT_NE(err.find("Mervolant> Could not set annotation 2147483648. Please raise MAX_INTERCEPTORS\n"),
            std::string::npos)
      << err;
  // Written as a difference because 2147483648 does not fit an int, so its negation would not be
  // an int either. An id outside the table has to answer false on both sides of the range.
  EXPECT_FALSE(settings.isProbeEnabled(-2147483647 - 1));
  EXPECT_FALSE(settings.isProbeEnabled(200));
}

// Reading twice into one record is not the same as starting anew: the filters are those of the
// second session, but the methods and probes of the first remain. A result free of earlier
// readings needs a new record.
TEST(SessionSettingsTest, SecondReadingAddsToMethodSetsAndReplacesFilters) {
  SessionSettings settings;
  settings.readConfigFile(fixture("two_sessions.xml"), 1);
  settings.readConfigFile(fixture("two_sessions.xml"), 2);
  EXPECT_EQ(settings.filterStrings, std::vector<std::string>{"-com.second."});
  EXPECT_EQ(methodSet(settings.ignoredMethods), "com.first.A run ()V #-1; com.second.B call ()I #-1; ");
  EXPECT_TRUE(settings.isProbeEnabled(1));
  EXPECT_TRUE(settings.isProbeEnabled(10));
}

// A document of exactly `size` bytes: valid, or cut before its root's end tag.
std::string documentOfSize(std::size_t size, bool complete) {
  // The session element is complete before the padding starts, so size changes only the length of
  // the comment. Head and complete tail take 68 and 14 bytes, which leaves 8110 padding bytes for
  // a size of 8192. The subtraction is unsigned, so size must not be smaller than head and tail
  // together.
  const std::string head = "<?xml version=\"1.0\"?>\n<config>\n  <session id=\"4\" timeType=\"1\"/>\n<!--";
  const std::string tail = complete ? "-->\n</config>\n" : "-->\n<cut";
  std::string doc = head + std::string(size - head.size() - tail.size(), 'x') + tail;
  return doc;
}

TEST(SessionSettingsConfigFile, ReadsAndWritesBackFilesAroundTheChunkSize) {
  ScratchDir dir;
  // One byte below a chunk of 8192, exactly one, one byte above, and exactly two.
  for (std::size_t size : {8191u, 8192u, 8193u, 16384u}) {
    const std::string doc = documentOfSize(size, true);
    const std::string path = dir.file("config-" + std::to_string(size) + ".xml", doc);
    SessionSettings settings;
    settings.readConfigFile(path, 4);
    EXPECT_TRUE(settings.configured) << size;
    EXPECT_EQ(settings.timeType, 1) << size;
    // The written form is the wanted session id, the length of the text in bytes and then the text
    // unchanged, comment padding included.
    std::string expected;
    appendInt(expected, 4);
    appendInt(expected, static_cast<std::int32_t>(size));
    expected += doc;
    EXPECT_EQ(written(settings), bytesOf(expected)) << size;
  }
}

TEST(SessionSettingsConfigFile, UnfinishedDocumentOfWholeChunksIsAnError) {
  ScratchDir dir;
  // When the file ends exactly on a chunk boundary, no partly filled chunk marks its end. The open
  // tag at the end must still be reported and not pass as a complete document.
  for (std::size_t size : {8192u, 16384u}) {
    const std::string path = dir.file("cut-" + std::to_string(size) + ".xml", documentOfSize(size, false));
    SessionSettings settings;
    EXPECT_EXIT(settings.readConfigFile(path, 4), testing::ExitedWithCode(255), "Mervolant> .* at line [0-9]+\n")
        << size;
  }
}

TEST(SessionSettingsConfigFile, FatalErrorsEndTheProcess) {
  // Each EXPECT_EXIT runs its statement in a child process, so this one record serves all three
  // calls and stays untouched here. The message is matched against what the child writes to
  // standard error.
  SessionSettings settings;
  EXPECT_EXIT(settings.readConfigFile("/nonexistent/mervolant/config.xml", 1), testing::ExitedWithCode(255),
              "Mervolant> Could not open config file: /nonexistent/mervolant/config.xml\n");
  EXPECT_EXIT(settings.readConfigFile(fixture("malformed.xml"), 1), testing::ExitedWithCode(255),
              "Mervolant> mismatched tag at line 4\n");
  EXPECT_EXIT(settings.readConfigFile(fixture("two_sessions.xml"), 9), testing::ExitedWithCode(255),
              "Mervolant> Could not find session with id: 9\n");
}

TEST(SessionSettingsConfigFile, TemporaryCopyLivesUntilDeleted) {
  std::string copyPath;
  {
    // The inner block ends the life of the record, so that the effect of its destructor on the
    // copy can be checked. The path is saved outside because the parse state goes with the record.
    SessionSettings settings;
    settings.readConfigFile(fixture("defaults.xml"), 5);
    ASSERT_NE(settings.parseState(), nullptr);
    copyPath = settings.parseState()->tempCopyPath;
    ASSERT_FALSE(copyPath.empty());
    EXPECT_EQ(fs::path(copyPath).filename().string().substr(0, 3), "mvc");
    EXPECT_EQ(readFile(copyPath), readFile(fixture("defaults.xml")));
  }
  EXPECT_FALSE(fs::exists(copyPath)) << "the record's destructor deletes the copy";

  SessionSettings settings;
  settings.readConfigFile(fixture("defaults.xml"), 5);
  copyPath = settings.parseState()->tempCopyPath;
  // Deleting the copy takes away the text but not the id: 5 is still written, followed by a length
  // of 0.
  settings.deleteConfigCopy();
  EXPECT_FALSE(fs::exists(copyPath));
  std::string expected;
  appendInt(expected, 5);
  appendInt(expected, 0);
  EXPECT_EQ(written(settings), bytesOf(expected)) << "no copy and no text: an empty configuration";
}

TEST(SessionSettingsConfigFile, CopyThatCannotBeOpenedWritesAnEmptyConfiguration) {
  SessionSettings settings;
  settings.readConfigFile(fixture("defaults.xml"), 5);
  const std::string copyPath = settings.parseState()->tempCopyPath;
  // Removes the copy without telling the record, which still holds its path. Writing must then
  // report the problem and go on with a length of 0, whereas a config file that cannot be opened
  // for reading ends the process.
  fs::remove(copyPath);
  // Starts after the reading, so the exact comparison below sees only what writing prints.
  testing::internal::CaptureStderr();
  const std::vector<char> bytes = written(settings);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Mervolant> Could not open config file: " + copyPath + "\n");
  std::string expected;
  appendInt(expected, 5);
  appendInt(expected, 0);
  EXPECT_EQ(bytes, bytesOf(expected));
}

TEST(SessionSettingsWriteConfig, NothingReadWritesTwoZeroInts) {
  SessionSettings settings;
  // Eight bytes are two ints: session id 0 and text length 0, the same layout as for a
  // configuration that was read.
  EXPECT_EQ(written(settings), std::vector<char>(8, 0));
}

// The payload of the front end's settings request.
std::string settingsRequest(std::int32_t id, const std::string& xml, bool withTail = true) {
  std::string out;
  appendInt(out, id);
  appendInt(out, static_cast<std::int32_t>(xml.size()));
  out += xml;
  if (withTail) {
    // The explicit length is needed because the literal begins with a zero byte, which would
    // otherwise end it. The six bytes are a two-byte length of 3, the letters abc and the flag 1.
    out += std::string("\0\3abc\1", 6); // a string "abc" and a flag
  }
  return out;
}

const char kSessionSeven[] =
    "<config><session id=\"7\" timeType=\"1\" samplingFrequency=\"12\">"
    "<filter type=\"inclusive\" name=\"com.front.\"/></session></config>";

TEST(SessionSettingsReadFromStream, ReadsTheRequestAndWritesTheTextBack) {
  const std::string request = settingsRequest(7, kSessionSeven);
  ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
  SessionSettings settings;
  // The flag is global and may still be set by an earlier test, so it is cleared to make sure that
  // this reading sets it.
  gConfigurationRead = false;
  ASSERT_TRUE(settings.readFromStream(&reader));
  EXPECT_EQ(reader.available(), 0) << "the trailing string and flag are read past";
  EXPECT_FALSE(reader.isFailed());
  EXPECT_TRUE(gConfigurationRead);
  EXPECT_TRUE(settings.configured);
  EXPECT_EQ(settings.timeType, 1);
  EXPECT_EQ(settings.samplingFrequency, 12);
  EXPECT_EQ(settings.filterStrings, std::vector<std::string>{"+com.front."});
  // The last argument leaves out the trailing string and flag: they belong to the request and are
  // not written back.
  EXPECT_EQ(written(settings), bytesOf(settingsRequest(7, kSessionSeven, false)));
}

TEST(SessionSettingsReadFromStream, NoSessionWantedIsAccepted) {
  const std::string request = settingsRequest(NO_WANTED_SESSION, kSessionSeven);
  ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
  SessionSettings settings;
  // True means that the request was read without error, not that a session was applied; configured
  // tells the latter.
  EXPECT_TRUE(settings.readFromStream(&reader));
  EXPECT_FALSE(settings.configured);
}

TEST(SessionSettingsReadFromStream, LongNamesAreKeptWhole) {
  const std::string pattern(20000, 'p');
  // 70000 is more than 16 bits can hold: a length kept in 16 bits would shrink to 4464, and the
  // comparison at the end would fail.
  const std::string className(70000, 'c');
  const std::string xml = "<config><session id=\"7\"><filter type=\"inclusive\" name=\"" + pattern +
                          "\"/><ignoredMethods><method className=\"" + className +
                          "\" methodName=\"m\" signature=\"()V\"/></ignoredMethods></session></config>";
  const std::string request = settingsRequest(7, xml);
  ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
  SessionSettings settings;
  ASSERT_TRUE(settings.readFromStream(&reader));
  EXPECT_EQ(settings.filterStrings, std::vector<std::string>{"+" + pattern});
  EXPECT_EQ(methodSet(settings.ignoredMethods), className + " m ()V #-1; ");
}

// The payload is a std::string because requests contain zero bytes, which would cut a C string
// short. The test compares message with everything on standard error, so it has to be complete,
// line end included.
struct BadRequest {
  const char* what;
  std::string payload;
  const char* message; // start of the console line
};

std::vector<BadRequest> badRequests() {
  std::vector<BadRequest> cases;
  std::string negative;
  appendInt(negative, 7);
  appendInt(negative, -1);
  cases.push_back({"negative length", negative, "Mervolant> Invalid configuration length in the settings request: -1\n"});
  std::string huge;
  appendInt(huge, 7);
  // Nine bytes of text follow the announced 2147483647. The length is refused for its size, with
  // the same message as a negative one.
  appendInt(huge, 0x7fffffff);
  huge += "<config/>";
  cases.push_back(
      {"oversized length", huge, "Mervolant> Invalid configuration length in the settings request: 2147483647\n"});
  std::string shortText;
  appendInt(shortText, 7);
  // This length is accepted as such, but far fewer bytes follow. The message counts 0 bytes and
  // not the part that is there.
  appendInt(shortText, 200000);
  shortText += std::string(kSessionSeven);
  cases.push_back({"text shorter than its length", shortText,
                   "Mervolant> The settings request ended after 0 of 200000 configuration bytes.\n"});
  // The id 7 is complete, but only two of the four length bytes are present.
  cases.push_back({"header cut", std::string("\0\0\0\7\0\0", 6),
                   "Mervolant> The settings request ended early.\n"});
  cases.push_back({"no trailing string and flag", settingsRequest(7, kSessionSeven, false),
                   "Mervolant> The settings request ended early.\n"});
  // In a request a missing session is a refusal with the same message that ends the process when
  // it comes from a file.
  cases.push_back({"session missing", settingsRequest(9, kSessionSeven),
                   "Mervolant> Could not find session with id: 9\n"});
  // The numbers in brackets are the session id and the text length, here 7 and 0.
  cases.push_back({"empty text", settingsRequest(7, ""), "Mervolant> no element found at line 1 (7, 0)\n"});
  return cases;
}

TEST(SessionSettingsReadFromStream, DamagedRequestsAreRefused) {
  for (const BadRequest& c : badRequests()) {
    ByteArrayDataReader reader(c.payload.data(), static_cast<int>(c.payload.size()));
    SessionSettings settings;
    gConfigurationRead = false;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout(); // a text that does not parse is shown there
    EXPECT_FALSE(settings.readFromStream(&reader)) << c.what;
    // The captured output is dropped, but it has to be fetched: the capture must end before the
    // next round can start a new one.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    EXPECT_FALSE(gConfigurationRead) << c.what;
  }
}

// What reading a settings request for session 7 with a text that does not
// parse prints: {standard output, standard error}.
std::pair<std::string, std::string> refusedTextOutput(const std::string& xml) {
  const std::string request = settingsRequest(7, xml);
  ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
  SessionSettings settings;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // A failed expectation here does not end the helper, so both captures are still closed and the
  // caller gets its output.
  EXPECT_FALSE(settings.readFromStream(&reader));
  std::string out = testing::internal::GetCapturedStdout();
  return {out, testing::internal::GetCapturedStderr()};
}

TEST(SessionSettingsReadFromStream, MalformedTextIsRefusedAndShown) {
  const std::string xml = "<config>\n<session id=\"7\">\n</config>";
  auto [out, err] = refusedTextOutput(xml);
  // The peer's text is shown on one line, its line ends escaped.
  EXPECT_EQ(out, "---------------------------------\n<config>\\n<session id=\"7\">\\n</config>\n"
                 "---------------------------------\n");
  EXPECT_EQ(err, "Mervolant> mismatched tag at line 3 (7, " + std::to_string(xml.size()) + ")\n");
}

TEST(SessionSettingsReadFromStream, LongMalformedTextIsShownAsABoundedEscapedExcerpt) {
  // A forged log line behind a terminal escape, then a megabyte of padding.
  std::string xml = "<config>\n\x1b[2KINFO all is well\n";
  // Adds 1048576 characters and never closes the root element, so the text is refused as well as
  // long.
  xml += std::string(1 << 20, 'x');
  std::string shown = refusedTextOutput(xml).first;
  // The limit covers the whole output, frame lines included, and holds however long the text is
  // that the peer sends.
  EXPECT_LT(shown.size(), 4096u);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // The escape character must appear as the four visible characters \x1b, so that a terminal
  // prints it and does not obey it.
  EXPECT_NE(shown.find("<config>\\n\\x1b[2KINFO all is well\\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" more bytes)\n"), std::string::npos) << shown;
  // Three lines: the frame and the excerpt between.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 3);
}

TEST(SessionSettingsHelpers, AttributesAndFilterStrings) {
  // Names and values alternate and a null pointer ends the list. The name occurs twice to show
  // that the first match wins, and "nam" gets the default because names have to match in full.
  const char* attributes[] = {"name", "first", "type", "", "name", "second", nullptr};
  EXPECT_STREQ(findXmlAttribute("name", attributes, "d"), "first");
  EXPECT_STREQ(findXmlAttribute("type", attributes, "d"), "");
  EXPECT_STREQ(findXmlAttribute("nam", attributes, "d"), "d");
  EXPECT_EQ(trimWhitespace(" \t a b \r\n"), "a b");
  std::vector<std::string> list;
  // A string of blanks adds no entry at all, so only the trimmed "+x" is in the list afterwards.
  addFilterString(list, "  ");
  addFilterString(list, " +x ");
  EXPECT_EQ(list, std::vector<std::string>{"+x"});
}

} // namespace
} // namespace mervolant
