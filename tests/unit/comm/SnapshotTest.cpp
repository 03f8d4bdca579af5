// Snapshots: the container written by a session (header, section table,
// section order, CRCs, the empty sections, delivery forms), read back with
// its failure codes and version gates, damaged files, command 33, and the
// snapshot file on disk with its trailer.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "../support/EmbeddedJvm.h"
#include "../support/FakeJvmti.h"
#include "../support/ScratchDirectory.h"
#include "comm/CommState.h"
#include "comm/SnapshotFile.h"
#include "comm/SnapshotFormat.h"
#include "comm/SnapshotProfilingSession.h"
#include "comm/SnapshotReader.h"
#include "comm/SnapshotWriter.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/StartupState.h"
#include "core/MethodDesc.h"
#include "core/SamplerSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuSnapshotSection.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"
#include "cpu/ThreadData.h"
#include "core/SessionSettings.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/Crc32.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/GzFileDataWriter.h"
#include "runtime/TempFiles.h"

namespace mervolant {
namespace {

using Bytes = std::vector<unsigned char>;

// Each byte is widened to an unsigned 32-bit value before the shift; a plain unsigned char would
// promote to int, and a byte of 0x80 or more shifted by 24 would reach the sign bit. The bytes 0,
// 0, 0, 57 give 57. Nothing checks the range, so the caller must know that at + 4 lies within the
// bytes.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
// The result is signed so that a stamp of eight 0xFF bytes reads as -1, which the sampler check
// below relies on. It needs eight bytes from at on.
std::int64_t be64(const Bytes& b, std::size_t at) {
  return static_cast<std::int64_t>((std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4));
}

Bytes bytesOf(const std::vector<char>& v) { return Bytes(v.begin(), v.end()); }

// Replaces the whole content of an existing file, which matters because one test may write the
// same name many times. The stream closes on return, so a reader opened afterwards finds all the
// bytes.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector rather than an error, so callers check the
// size or compare the content.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary directory of this process: other test processes that run at
// the same time make and delete their own temporary files elsewhere.
class PrivateTempDir : public ::testing::Environment {
 public:
  // Sets the directory that the calls of getTempDir() without an argument, as in countTempFiles,
  // then refer to. GoogleTest runs this before the first test.
  void SetUp() override { getTempDir(dir.path().c_str()); }
  test::ScratchDirectory dir{"mv-snap-tmp"};
};
::testing::Environment* const gPrivateTempDir = ::testing::AddGlobalTestEnvironment(new PrivateTempDir());

// Counts only the entries directly in the temporary directory. The rfind with position 0 can match
// at the very start of the name alone, so it is a prefix test that does not search the rest.
int countTempFiles(const char* prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(getTempDir())) {
    // With the prefix "mvs", a file named mvs12 counts and one named x.mvs does not.
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// A session whose class part holds one class with one method.
struct SmallSession {
  // Has to stand before classes, whose initializer takes the address of this member.
  ProfilingSession session;
  ClassProfilingSession* classes = new ClassProfilingSession(&session);
  SmallSession() {
    session._classSession = classes;
    session._cpuMode = 3;
    replaceSessionString(session._vmName, "Test VM");
    replaceSessionString(session._versionString, "17.0-test");
    auto* c = new ClassData("com.example.Snapshots", 0);
    // Class and method are added in this order, and tests that add more rely on methods()[0] being
    // "run".
    classes->addClass(c);
    auto* m = new MethodDesc();
    m->_class = c;
    m->_name = strdup("run");
    m->_signature = strdup("()V");
    classes->addMethod(m);
  }
  // The body runs before the member session is destroyed, so the pointer is cleared first and the
  // session's own destructor does not meet the deleted class part.
  ~SmallSession() {
    session._classSession = nullptr;
    delete classes;
  }

  // With true as the last argument writeSnapshot emits the bare container, which starts with the
  // magic at byte 0. DeliveryForms passes false there and gets the same container behind a prefix.
  // The flush has to come before getBytes.
  Bytes raw() {
    CharVectorDataWriter w(nullptr, nullptr);
    EXPECT_TRUE(session.writeSnapshot(&w, false, true));
    w.flush();
    return bytesOf(w.getBytes());
  }
};

// The container's parts as an independent reading of the bytes finds them.
struct Layout {
  // Stays 0 when no table is found. That cannot be a real position, since the search starts at
  // byte 8, behind magic and version.
  std::size_t tablePosition = 0;
  SectionEntry entries[kSnapshotSections];
};

// The table follows the header: found as the 140 bytes before the first
// section's magic (slot 1 comes first in the file).
Layout layoutOf(const Bytes& snapshot) {
  // Slot 1's offset field lies 20 + 8 = 28 bytes into the table. A position counts as the table
  // only if that field holds the position plus 140 and the magic stands there, so chance matches
  // in the header strings are ruled out by two conditions.
  Layout l;
  // Header tail: its int n sits 12 bytes before the table when n is 0; the
  // table is located through slot 1's offset instead, which must point
  // right behind it.
  for (std::size_t at = 8; at + kSectionTableSize + 4 <= snapshot.size(); ++at) {
    // The loop bound leaves room for the whole table and four more bytes, which covers both this
    // read and the read of the magic below.
    std::int64_t offset1 = be64(snapshot, at + kSectionEntrySize + 8);
    if (offset1 == static_cast<std::int64_t>(at + kSectionTableSize) && be32(snapshot, at + kSectionTableSize) == kSnapshotMagic) {
      l.tablePosition = at;
      break;
    }
  }
  // An entry is 20 bytes: length in 0 to 7, offset in 8 to 15, CRC in 16 to 19. Slot 5, for
  // example, starts 100 bytes into the table. If the search found nothing, these values come from
  // position 0 and mean nothing.
  for (int s = 0; s < kSnapshotSections; ++s) {
    std::size_t e = l.tablePosition + static_cast<std::size_t>(s) * kSectionEntrySize;
    l.entries[s].length = be64(snapshot, e);
    l.entries[s].offset = be64(snapshot, e + 8);
    l.entries[s].crc = be32(snapshot, e + 16);
  }
  return l;
}

// Walks the sections in file order with a running position, so that a gap, an overlap or a wrong
// length shows up at the first slot that is off.
TEST(SnapshotContainerTest, TableSectionsOrderAndCrcs) {
  SmallSession s;
  Bytes snapshot = s.raw();
  ASSERT_GT(snapshot.size(), 200u);
  EXPECT_EQ(be32(snapshot, 0), kSnapshotMagic);
  EXPECT_EQ(be32(snapshot, 4), 57u);
  // The reserved byte behind the version; DamagedSectionsAndVersions shows that a 1 here makes the
  // load fail.
  EXPECT_EQ(snapshot[8], 0);
  Layout l = layoutOf(snapshot);
  ASSERT_NE(l.tablePosition, 0u);
  // The table is in slot order but the file is not: slot 0, the classes, is written after slot 3.
  const int fileOrder[kSnapshotSections] = {1, 2, 3, 0, 4, 5, 6};
  // The first section must begin directly behind the table, without padding.
  std::int64_t expected = static_cast<std::int64_t>(l.tablePosition) + kSectionTableSize;
  for (int slot : fileOrder) {
    const SectionEntry& e = l.entries[slot];
    EXPECT_EQ(e.offset, expected) << "slot " << slot;
    // Stops the test before the reads below could run past the end of the bytes when an offset or
    // length is wrong.
    ASSERT_LE(static_cast<std::size_t>(e.offset + 4 + e.length), snapshot.size());
    EXPECT_EQ(be32(snapshot, static_cast<std::size_t>(e.offset)), kSnapshotMagic) << "slot " << slot;
    // Offsets point at a section's magic, while length and CRC cover only what follows it; hence
    // the + 4 here and in the next position.
    EXPECT_EQ(computeCrc32(snapshot.data() + e.offset + 4, static_cast<std::size_t>(e.length)), e.crc)
        << "slot " << slot;
    expected = e.offset + 4 + e.length;
  }
  // The last section has to end exactly at the end of the container, so no stray bytes follow it.
  EXPECT_EQ(static_cast<std::size_t>(expected), snapshot.size());
  EXPECT_EQ(l.entries[SLOT_EMPTY].length, 0);
  // The CRC-32 of no bytes is 0, so the empty slot needs no special value.
  EXPECT_EQ(l.entries[SLOT_EMPTY].crc, 0u);
  // The 7 is the number of zero bytes that Command33 later finds in the probe data file made from
  // this record.
  const Bytes emptyJava = {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  const SectionEntry& java = l.entries[SLOT_JAVA];
  ASSERT_EQ(java.length, 16);
  EXPECT_EQ(Bytes(snapshot.begin() + java.offset + 4, snapshot.begin() + java.offset + 20), emptyJava);
  // A session without sampler data: empty column lists, stamp -1, no rows.
  const SectionEntry& sampler = l.entries[SLOT_SAMPLER];
  // The same sum as oldLayout builds for version 57: 4 + 8 + 8 + 4 + 4 + 8 + 4 + 4 = 44.
  ASSERT_EQ(sampler.length, 44);
  // The 4 skips the magic and the 12 the content before the stamp, so the stamp fills bytes 12 to
  // 19 of the section's content.
  EXPECT_EQ(be64(snapshot, static_cast<std::size_t>(sampler.offset + 4 + 12)), -1);
}

// The reply starts with an int that tells its form: 1 for a snapshot that follows in the stream, 2
// for the path of a file, 0 for a failure.
TEST(SnapshotContainerTest, DeliveryForms) {
  SmallSession s;
  // Compared again after the first form, which must leave no file of its own in the temporary
  // directory.
  int before = countTempFiles("mvs");
  {
    CharVectorDataWriter w(nullptr, nullptr);
    ASSERT_TRUE(s.session.writeSnapshot(&w, false, false));
    w.flush();
    Bytes b = bytesOf(w.getBytes());
    ASSERT_GT(b.size(), 13u);
    EXPECT_EQ(be32(b, 0), 1u);
    EXPECT_EQ(b[4], 0);  // no method of a script class
    // The prefix is an int, a byte and this long, 4 + 1 + 8 = 13 bytes, and the long announces
    // exactly what comes after it.
    EXPECT_EQ(be64(b, 5), static_cast<std::int64_t>(b.size() - 13));
    EXPECT_EQ(be32(b, 13), kSnapshotMagic);
  }
  EXPECT_EQ(countTempFiles("mvs"), before);
  {
    CharVectorDataWriter w(nullptr, nullptr);
    ASSERT_TRUE(s.session.writeSnapshot(&w, true, false));
    w.flush();
    Bytes b = bytesOf(w.getBytes());
    ASSERT_GT(b.size(), 8u);
    EXPECT_EQ(be32(b, 0), 2u);
    // Behind the int and the byte at 4 comes the path as a two-byte big-endian length and its
    // characters. A path of 300 characters has the length bytes 1 and 44, and the reply is then 7
    // + 300 + 1 = 308 bytes.
    std::size_t length = (std::size_t{b[5]} << 8) | b[6];
    std::string path(b.begin() + 7, b.begin() + 7 + static_cast<long>(length));
    EXPECT_EQ(b.size(), 7 + length + 1);
    EXPECT_EQ(b.back(), 0);  // not kept
    Bytes file = readFile(path);
    ASSERT_GT(file.size(), 8u);
    // The file holds the bare container, without the 13-byte prefix of the first form.
    EXPECT_EQ(be32(file, 0), kSnapshotMagic);
    // Handed to the front end: it stays when the connection ends.
    deleteHandedOutTempFiles();
    EXPECT_TRUE(std::filesystem::exists(path));
    // Since the clean-up call leaves the file, the test has to delete it.
    std::filesystem::remove(path);
  }
  {
    // A session cleaned up at VM death refuses with the failed form.
    gSessionCleanedUp.store(true);
    CharVectorDataWriter w(nullptr, nullptr);
    EXPECT_FALSE(s.session.writeSnapshot(&w, false, false));
    gSessionCleanedUp.store(false);
    w.flush();
    // An int 0 for the failed form and one more zero byte, with no length behind them.
    EXPECT_EQ(bytesOf(w.getBytes()), (Bytes{0, 0, 0, 0, 0}));
  }
}

// The receiver was told 12 bytes before the copying began, so a file that turns out shorter must
// still yield 12, or all that follows in the stream would be read at the wrong place.
TEST(SnapshotContainerTest, ShortStreamIsPaddedToTheAnnouncedLength) {
  test::ScratchDirectory dir("mv-snap-copy");
  writeFile(dir.path() / "short", Bytes{1, 2, 3, 4, 5});
  std::FILE* f = std::fopen((dir.path() / "short").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  CharVectorDataWriter w(nullptr, nullptr);
  // The return value counts the bytes that came from the file, 5, and not the 7 zeros added to
  // reach 12.
  EXPECT_EQ(copyStreamToWriter(f, &w, 12, 4), 5);
  std::fclose(f);
  w.flush();
  EXPECT_EQ(bytesOf(w.getBytes()), (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0}));
}

// Reads a snapshot file with a fresh front-end session.
struct Loaded {
  // The session keeps the reader after the load, because command 33 goes on using it; a second
  // command 33 then finds it gone.
  SnapshotProfilingSession session;
  std::int32_t result = 0;
  // The mask selects optional parts. Without bit 16, for instance, the sampler part stays empty.
  // The path may name a gzip stream or a plain container, since the tests load both through this
  // reader.
  Loaded(const std::filesystem::path& path, std::int32_t mask) {
    session._snapshotReader = new GzFileDataReader(path.c_str());
    result = session.readSnapshot(session._snapshotReader, nullptr, nullptr, mask, &session._probeDataPath);
    // SnapshotCommunicator is handed just the session, and its reply to command 33 opens with this
    // result, also when the load failed.
    session._readResult = result;
  }
};

class SnapshotReadTest : public ::testing::Test {
 protected:
  // Writes the bytes uncompressed and loads them in one step. The Loaded object is gone on return,
  // so the next call can reuse the same file name.
  std::int32_t load(const Bytes& bytes, std::int32_t mask = 2 | 8 | 16) {
    writeFile(dir.path() / "s.mvs", bytes);
    Loaded l(dir.path() / "s.mvs", mask);
    return l.result;
  }
  test::ScratchDirectory dir{"mv-snap-read"};
};

// A method record whose class id names no class of the file, or a record of
// another kind (the method itself), fails the load with a message; its
// class is never followed.
TEST_F(SnapshotReadTest, MethodOfAClassTheFileDoesNotHoldFailsTheLoad) {
  // Changes one id inside the classes section and repairs the CRC, so that the load gets past the
  // checksum and fails at the lookup of the id.
  SmallSession s;
  const Bytes good = s.raw();
  ASSERT_EQ(load(good), 57);
  const Layout l = layoutOf(good);
  const SectionEntry& classes = l.entries[SLOT_CLASSES];
  // The content starts behind the section's magic; start and end delimit both the search and the
  // bytes of the new CRC.
  const auto start = static_cast<std::size_t>(classes.offset + 4);
  const auto end = start + static_cast<std::size_t>(classes.length);
  // Ids in the file are the addresses of the written objects, so the live session tells which
  // bytes to look for.
  const std::uint64_t classId = s.classes->classes()[0]->address();
  const std::uint64_t methodId = s.classes->methods()[0]->address();
  // The class's id is written first with the class, then in the method record.
  auto find = [&](std::uint64_t id, std::size_t from) {
    for (std::size_t at = from; at + 8 <= end; ++at) {
      // Ids lie in the file in the machine's own byte order, unlike the big-endian ints and longs,
      // so they are compared and patched with memcmp and memcpy and not with be64.
      if (std::memcmp(&good[at], &id, 8) == 0) return at;
    }
    return end;
  };
  // The inner call finds the id in the class's own record; the outer one starts 8 bytes later and
  // finds the reference to it in the method record. If there is none, the result is end and the
  // assertion below stops the test.
  const std::size_t reference = find(classId, find(classId, start) + 8);
  ASSERT_LT(reference, end);
  // The first value names nothing in the file. The second is a known id, but of a method, so a
  // lookup that ignored the kind would take a method for a class.
  for (std::uint64_t wrong : {std::uint64_t{0x4242424242424242}, methodId}) {
    Bytes bad = good;
    std::memcpy(&bad[reference], &wrong, 8);
    // Without the new CRC the load would fail too, but as a damaged section, and the lookup would
    // not be reached. The message checked below tells the two apart.
    const std::uint32_t crc = computeCrc32(bad.data() + start, end - start);
    const std::size_t crcAt = l.tablePosition + SLOT_CLASSES * kSectionEntrySize + 16;
    // The table holds the CRC big-endian, so the highest byte goes first: shifts of 24, 16, 8 and
    // 0.
    for (int i = 0; i < 4; ++i) bad[crcAt + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(bad), SNAPSHOT_DAMAGED) << std::hex << wrong;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("names a method of a class it does not contain"),
              std::string::npos);
  }
}

TEST_F(SnapshotReadTest, RoundTripThroughAGzipStream) {
  SmallSession s;
  // A flag other than its neighbours, so that a header tail read one byte off is noticed.
  s.session._headerTail.flags[2] = 1;
  // The sampler part's telemetry: one int column, two rows, a bookmark.
  std::unique_ptr<SamplerSession> sampler(new SamplerSession(&s.session));
  // The one int column is described before any row is added; each row then brings one value for it
  // in values1.
  sampler->initDescriptions({TelemetryColumn{5, "threads", 9}}, 0);
  const std::int64_t column[] = {77};
  for (std::int64_t now : {1230000, 2340000}) {
    TelemetryRowInput row;
    row.nowMicros = now;
    row.stateCounts[1] = 3;
    row.values1 = column;
    row.count1 = 1;
    sampler->appendRow(row);
  }
  sampler->addBookmark(1500000, "mark");
  // The session only borrows the sampler, which the unique_ptr owns. It is declared after s and so
  // destroyed first; the pointer is therefore cleared below as soon as the snapshot is written.
  s.session._samplerSession.store(sampler.get());
  std::string path = (dir.path() / "gz.mvs").string();
  {
    // The writer lives in its own block, so the file is finished and closed before Loaded opens
    // it.
    GzFileDataWriter gz(nullptr, nullptr, path.c_str(), false);
    ASSERT_TRUE(s.session.writeSnapshot(&gz, false, true));
    gz.flush();
  }
  s.session._samplerSession.store(nullptr);
  Loaded l(path, 2 | 8 | 16);
  SamplerSession* read = l.session._samplerSession.load();
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->rowCount(), 2u);
  // Times come back in hundredths of a second: 2340000 microseconds / 10000 = 234.
  EXPECT_EQ(read->_fixed[SERIES_TIME][1], 234);
  // Index 1 of stateCounts is what the waiting series stores.
  EXPECT_EQ(read->_fixed[SERIES_WAITING][0], 3);
  ASSERT_EQ(read->_columns[0].size(), 1u);
  EXPECT_EQ(read->_columns[0][0].name, "threads");
  ASSERT_EQ(read->_series1.size(), 1u);
  // Both rows pointed at the same column value, hence 77 twice.
  EXPECT_EQ(read->_series1[0], (std::vector<std::int32_t>{77, 77}));
  ASSERT_EQ(read->_bookmarks.size(), 1u);
  EXPECT_EQ(read->_bookmarks[0].text, "mark");
  // Without the sampler bit the part stays empty.
  Loaded withoutSampler(path, 2 | 8);
  // The sampler session exists even when its section is not read; it merely has no rows, so the
  // pointer can be used without a check.
  EXPECT_EQ(withoutSampler.session._samplerSession.load()->rowCount(), 0u);
  EXPECT_EQ(l.result, 57);
  EXPECT_STREQ(l.session._vmName, "Test VM");
  EXPECT_STREQ(l.session._versionString, "17.0-test");
  EXPECT_EQ(l.session._headerTail.flags[2], 1);
  bool found = false;
  for (ClassData* c : l.session._classSession->classes()) found = found || std::strcmp(c->_name, "com.example.Snapshots") == 0;
  EXPECT_TRUE(found);
  ASSERT_EQ(l.session._classSession->methods().size(), 1u);
  EXPECT_STREQ(l.session._classSession->methods()[0]->_name, "run");
}

// Flips one byte inside a section's content; the CRC check finds it.
Bytes flipped(const Bytes& snapshot, int slot) {
  // Works on a copy, so the caller's good snapshot can serve several cases.
  Bytes b = snapshot;
  const SectionEntry& e = layoutOf(snapshot).entries[slot];
  // Takes the byte in the middle of the content, for the 44 bytes of the sampler section byte 22.
  // The slot must not be empty: with length 0 the position would already lie in the next section.
  b[static_cast<std::size_t>(e.offset + 4 + e.length / 2)] ^= 0x10;
  return b;
}

TEST_F(SnapshotReadTest, DamagedSectionsAndVersions) {
  SmallSession s;
  const Bytes good = s.raw();
  ASSERT_EQ(load(good), 57);

  // Rewrites bytes 4 to 7 only. No section CRC covers the header, so the load meets the new
  // version number itself and not a checksum error.
  auto withVersion = [&](std::uint32_t v) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    return b;
  };
  Bytes reserved = good;
  reserved[8] = 1;
  Bytes notSnapshot = good;
  // Spoils the first byte of the magic.
  notSnapshot[0] ^= 0xFF;
  Bytes wrongCrcInTable = good;
  // Byte 19 of an entry is the lowest byte of its CRC. Here the section is intact and the table is
  // wrong, the reverse of a flipped byte, with the same outcome.
  wrongCrcInTable[layoutOf(good).tablePosition + SLOT_SAMPLER * kSectionEntrySize + 19] ^= 1;
  Bytes lyingLength = good;
  // Byte 3 of the big-endian length has the weight 2^32, so 0x7F adds 127 * 2^32, some 545 billion
  // bytes, far beyond the file. The load must refuse that and not try to read or allocate it.
  lyingLength[layoutOf(good).tablePosition + SLOT_CLASSES * kSectionEntrySize + 3] = 0x7F;

  // The codes differ by cause: -1002 for 58 and 9999, -1004 for 10002, which lies above the
  // separate layout 10001, -1005 and -1006 for versions that are too old. Damage to the classes or
  // the Java section ends the load, while a damaged sampler or CPU section is dropped and the
  // result is still 57.
  struct Case {
    const char* name;
    Bytes bytes;
    std::int32_t expected;
  } cases[] = {
      {"version 58", withVersion(58), -1002},
      {"version 9999", withVersion(9999), -1002},
      {"version 10002", withVersion(10002), -1004},
      {"version 10", withVersion(10), -1005},
      {"version 18", withVersion(18), -1006},
      {"reserved byte", reserved, -1006},
      {"not a snapshot", notSnapshot, -1003},
      {"empty", Bytes{}, -1003},
      {"classes damaged", flipped(good, SLOT_CLASSES), -1003},
      {"java section damaged", flipped(good, SLOT_JAVA), -1003},
      {"sampler damaged", flipped(good, SLOT_SAMPLER), 57},
      {"cpu damaged", flipped(good, SLOT_CPU), 57},
      {"wrong sampler crc", wrongCrcInTable, 57},
      {"lying classes length", lyingLength, -1003},
  };
  for (const Case& c : cases) {
    // Captured anew for each case, so that the message checked below can only come from the load
    // of that case.
    testing::internal::CaptureStderr();
    std::int32_t result = load(c.bytes);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected) << c.name;
    if (std::string(c.name) == "sampler damaged") {
      // Slot 5 is the sampler, and the message gives the length from the table.
      EXPECT_NE(printed.find("could not read section 5 (length 44)"), std::string::npos) << printed;
    }
  }
}

// Even a cut inside the sampler section, whose damage alone is tolerated, is fatal: the required
// Java section comes last in the file, so every cut takes at least a part of it. Steps of 7 keep
// the number of loads low and still hit fields at varying positions.
TEST_F(SnapshotReadTest, TruncatedAnywhereFailsCleanly) {
  SmallSession s;
  const Bytes good = s.raw();
  // Each failed load may print a message; they are collected and dropped.
  testing::internal::CaptureStderr();
  for (std::size_t n = 0; n < good.size(); n += 7) {
    Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_EQ(load(cut), -1003) << "cut at " << n;
  }
  testing::internal::GetCapturedStderr();
}

// The CPU section of a version without data: the items that version has.
Bytes cpuLayout(std::int32_t v) {
  // The conditions follow the order of the items in the stream. A reader that applies one gate
  // wrongly takes later items from the wrong position, and then the thresholds 10 and 20 do not
  // come out right.
  CharVectorDataWriter w(nullptr, nullptr);
  if (v == 10001) {
    w.writeByte(0);
  } else {
    if (v >= 36) w.writeInt(0);  // metadata
    w.writeByte(1);
    if (v >= 56) w.writeByte(0);
    w.writeInt(3);
    // The same item is an int before version 33 and a single byte from then on.
    if (v >= 33) w.writeByte(0); else w.writeInt(0);
    w.writeInt(0);
    w.writeInt(0);
    if (v >= 23) w.writeInt(0);
    w.writeByte(0);
    if (v < 38) w.writeByte(0);
    if (v >= 13 && v <= 29) w.writeInt(0);
    if (v >= 15) w.writeInt(0);
    if (v >= 23) {
      // Blocked and waiting threshold. VersionGatesOfOlderLayouts expects the 10 from version 23
      // on and 0 before.
      w.writeInt(10);
      w.writeInt(20);
    }
    if (v >= 30 && v < 36) w.writeInt(0);
    if (v >= 52) w.writeByte(0);
    // Makes the section longer than its items. A load succeeds only if the next section is found
    // through the table and not where the reading of this one stopped.
    w.writeInt(static_cast<std::int32_t>(0xDEADBEEF));  // beyond the section's items
  }
  w.flush();
  return bytesOf(w.getBytes());
}

// Small snapshots in the layouts of older versions, written here field by
// field: before version 36 the table has no offsets and the sections lie in
// slot order.
Bytes oldLayout(std::int32_t v) {
  // Fields whose values the gate test checks carry distinct numbers, such as 7, 900 and 42, so a
  // field read one place too early or late gives a wrong value.
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeInt(static_cast<std::int32_t>(kSnapshotMagic));
  w.writeInt(v);
  if (v == 10001) {
    // Version 10001 has a short header of its own: two strings, two longs and an int, with the
    // start time 100 first. In the other layouts 200 comes before 100.
    w.writeString("Old VM");
    w.writeString("1.0");
    w.writeLong(100);
    w.writeLong(200);
    w.writeInt(8);
  } else {
    w.writeByte(0);
    w.writeByte(1);
    // Written as 0 from version 31 on. Before that the field is missing, and the gate test expects
    // the loaded session to have _jvmti11 set.
    if (v >= 31) w.writeByte(0);
    w.writeString("Old VM");
    w.writeString("1.0");
    if (v >= 38) w.writeInt(0);
    w.writeInt(2);
    w.writeLong(200);
    w.writeInt(8);
    if (v >= 56) w.writeByte(0);
    w.writeLong(100);
    w.writeByte(0);
    w.writeInt(1);
    if (v >= 23) {
      // The cap that the gate test expects from version 23 on; version 19 lacks it and gets 5.
      w.writeInt(7);
      w.writeInt(2);
    }
    // Absent before version 25, where array allocation recording then counts as on.
    if (v >= 25) w.writeByte(0);
    if (v >= 49) w.writeByte(0);
    if (v >= 26) {
      w.writeLong(1000);
      // The second of the two longs is the wall-clock start that the gate test looks for; versions
      // before 26 load with 0.
      w.writeLong(900);
    }
    // The instance id; it is 0 for versions that lack it.
    if (v >= 36) w.writeLong(42);
    if (v >= 53) w.writeByte(0);
    if (v >= 54) {
      for (int i = 0; i < 8; ++i) w.writeByte(0);
      w.writeInt(0);
    }
  }
  w.flush();
  Bytes header = bytesOf(w.getBytes());
  // Every section holds the magic only, but slot 0 (the classes: no class,
  // no method, no filters), the empty heap-dump and allocation sections, the
  // CPU section and slot 6 (the empty Java record).
  std::vector<Bytes> contents(kSnapshotSections);
  // The slot names are those of the current layout, where slot 3 holds the CPU part. Before
  // version 27 that part lies in slot 2, and version 10001 has it in slot 1.
  contents[v == 10001 ? SLOT_ALLOCATIONS : v < 27 ? SLOT_HEAP_DUMP : SLOT_CPU] = cpuLayout(v);
  // (Zero bytes beyond what a version reads are covered by the CRC and
  // skipped by the offsets.)
  contents[SLOT_CLASSES] = Bytes(3 + 8 * 12 + 16, 0);
  // No heap-dump tree and no allocation records (slots 1 and 4 before
  // version 27, slots 2 and 1 from it on).
  if (v != 10001) {
    // For each version the slots chosen here differ from the one given to the CPU section, so
    // nothing is overwritten. Version 26 has the heap dump in slot 1, the CPU part in 2 and the
    // allocations in 4; version 27 has them in 2, 3 and 1.
    contents[v < 27 ? SLOT_ALLOCATIONS : SLOT_HEAP_DUMP] = Bytes{0};
    contents[v < 27 ? SLOT_EMPTY : SLOT_ALLOCATIONS] = Bytes(16, 0);
  }
  // The sampler's telemetry without columns, rows, bookmarks or updates.
  if (v != 10001) {
    // The size grows with the version: 16 bytes before version 42, 32 at 42, 36 from 43 and 44
    // from 57.
    contents[SLOT_SAMPLER] = Bytes(4 + (v >= 42 ? 8 : 0) + (v >= 57 ? 8 : 0) + 4 + 4 + (v >= 42 ? 8 : 0) + 4 +
                                       (v >= 43 ? 4 : 0),
                                   0);
  }
  contents[SLOT_JAVA] = Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
  const bool offsets = v >= 36;
  const std::size_t entrySize = offsets ? 20 : 12;
  // Where the first section's magic will lie: behind the header and a table of 7 * 20 = 140 bytes
  // with offsets or 7 * 12 = 84 without.
  std::size_t position = header.size() + kSnapshotSections * entrySize;
  Bytes table, body;
  // Appends the lowest bytes of the value, most significant first: put(b, 300, 4) appends 0, 0, 1,
  // 44.
  auto put = [](Bytes& b, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  // Table and body grow side by side and position runs along with the body, so each offset names
  // the place of the magic that is appended in the same round.
  for (int slot = 0; slot < kSnapshotSections; ++slot) {
    put(table, contents[slot].size(), 8);
    if (offsets) put(table, position, 8);
    // An empty section gets 0 directly, which is the CRC-32 of no bytes and avoids handing over
    // the data pointer of an empty vector.
    put(table, contents[slot].empty() ? 0 : computeCrc32(contents[slot].data(), contents[slot].size()), 4);
    put(body, kSnapshotMagic, 4);
    body.insert(body.end(), contents[slot].begin(), contents[slot].end());
    // The length in the table leaves out the magic, so its 4 bytes are added here.
    position += 4 + contents[slot].size();
  }
  Bytes out = header;
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The versions lie on both sides of each change, so a gate moved across one of them fails: the
// array flag turns between 23 and 25, the wall clock between 25 and 26, the instance id between 31
// and 36.
TEST_F(SnapshotReadTest, VersionGatesOfOlderLayouts) {
  struct Gate {
    std::int32_t version;
    bool jvmti11;
    bool arrayAlloc;
    std::int64_t wallStart;
    std::int64_t instanceId;
    std::int32_t exceptionalCap;
  } gates[] = {
      {19, true, true, 0, 0, 5},      {23, true, true, 0, 0, 7},      {25, true, false, 0, 0, 7},
      {26, true, false, 900, 0, 7},   {31, false, false, 900, 0, 7},  {36, false, false, 900, 42, 7},
      {38, false, false, 900, 42, 7}, {53, false, false, 900, 42, 7}, {57, false, false, 900, 42, 7},
  };
  for (const Gate& g : gates) {
    // Every round overwrites the same file; the Loaded object of the round before is already
    // destroyed.
    writeFile(dir.path() / "old.mvs", oldLayout(g.version));
    Loaded l(dir.path() / "old.mvs", 2 | 8 | 16);
    EXPECT_EQ(l.result, g.version);
    EXPECT_EQ(l.session._jvmti11, g.jvmti11) << g.version;
    EXPECT_EQ(l.session._arrayAllocRecording, g.arrayAlloc) << g.version;
    EXPECT_EQ(l.session._wallClockStart.load(), g.wallStart) << g.version;
    EXPECT_EQ(l.session._instanceId, g.instanceId) << g.version;
    EXPECT_EQ(l.session._exceptionalCap, g.exceptionalCap) << g.version;
    // No field of the file says this directly in old versions; it holds for those below 53.
    EXPECT_EQ(l.session._threadResolvedCallSites, g.version < 53) << g.version;
    EXPECT_EQ(l.session._allocTreeRecordingType, 2) << g.version;
    EXPECT_EQ(l.session._cpuData->blockedThreshold, g.version >= 23 ? 10 : 0) << g.version;
    // The CPU part serves the views from the merged tree of the section.
    EXPECT_EQ(l.session._cpuSession->_monitors.blockedThreshold.load(), g.version >= 23 ? 10 : 0) << g.version;
    // The sections hold no threads, yet the views need a tree to start from, so an empty merged
    // tree has to exist.
    EXPECT_NE(l.session._cpuSession->_callTreeViewData.mergedTree, nullptr) << g.version;
  }
  writeFile(dir.path() / "alt.mvs", oldLayout(10001));
  Loaded alt(dir.path() / "alt.mvs", 2);
  EXPECT_EQ(alt.result, 10001);
  // The header of 10001 written above has no field for the mode, so the reader has to supply the
  // 3.
  EXPECT_EQ(alt.session._cpuMode, 3);
  EXPECT_EQ(alt.session._allocTreeRecordingType, 1);
  EXPECT_EQ(alt.session._startTime.load(), 100);
}

// Command 33 over a loaded and a failed snapshot; a second one after the
// reader was deleted answers the error.
TEST_F(SnapshotReadTest, Command33) {
  // Reads the reply field by field, which fixes the order of its items: result, a zero int, error
  // byte, script byte, header tail, id pairs, thread records, probe data.
  SmallSession s;
  writeFile(dir.path() / "s.mvs", s.raw());
  Loaded l(dir.path() / "s.mvs", 2);
  ASSERT_EQ(l.result, 57);
  SnapshotCommunicator comm(&l.session, nullptr, nullptr);
  CharVectorDataWriter w(nullptr, nullptr);
  comm.writeSnapshotData(&w);
  w.flush();
  Bytes a = bytesOf(w.getBytes());
  ByteArrayDataReader r(a.data(), static_cast<int>(a.size()));
  // Ids are 8 bytes wide here; the width has to be set before the first id is read.
  r.setIdSize(8);
  EXPECT_EQ(r.readInt(), 57);
  EXPECT_EQ(r.readInt(), 0);
  EXPECT_EQ(r.readByte(), 0);
  EXPECT_EQ(r.readByte(), 0);
  SnapshotHeaderTail tail;
  readHeaderTail(&tail, &r);
  EXPECT_EQ(r.readInt(), 8);
  int mapped = 0;
  // A byte 1 announces another pair of ids and any other value ends the list, so the list carries
  // no count.
  while (r.readByte() == 1) {
    r.readRawLong();
    r.readRawLong();
    ++mapped;
  }
  EXPECT_EQ(mapped, 4);  // the class, the method, the allocation tree's and the monitor tree's roots
  EXPECT_EQ(r.readByte(), 0);  // no thread records
  EXPECT_EQ(r.readByte(), 0);  // the probe data file follows
  EXPECT_EQ(r.readByte(), 1);
  // The string is allocated for the caller, who frees it. The file it names is left to the
  // receiver as well, hence the remove.
  char* path = r.readString();
  Bytes data = readFile(path);
  std::remove(path);
  std::free(path);
  EXPECT_EQ(data, (Bytes{0, 0, 0, 0, 0, 0, 0}));  // the 7 bytes the empty record announces
  EXPECT_EQ(r.readByte(), 0);                     // no old probe data
  // A read beyond the end marks the reader as failed, so this one check confirms that all the
  // reads above found data.
  EXPECT_FALSE(r.isFailed());

  // The same communicator and session are used again, to see what is left after the first reply
  // has used up the reader.
  CharVectorDataWriter again(nullptr, nullptr);
  comm.writeSnapshotData(&again);
  again.flush();
  Bytes b = bytesOf(again.getBytes());
  ASSERT_GE(b.size(), 9u);
  EXPECT_EQ(be32(b, 0), 57u);
  // Behind the result and the second int, 4 + 4 bytes, comes the error byte, which was 0 in the
  // first reply.
  EXPECT_EQ(b[8], 1);  // the reader is gone: error
  // Both lists of pending records are empty now (all sent), then the time,
  // int 0 and the empty thread infos.
  EXPECT_EQ(b.size(), 9u + 2 + 8 + 4 + 1 + 4 + 2);
}

// Command 33 ends as command 11 does: the thread infos, then the bookmarks
// read from the sampler section.
TEST_F(SnapshotReadTest, Command33SendsTheBookmarksRead) {
  SmallSession s;
  auto* sampler = new SamplerSession(&s.session);
  sampler->addBookmark(4000000, "mark");
  s.session._samplerSession.store(sampler);
  const Bytes saved = s.raw();
  // The sampler belongs to the test; it is taken out of the session and deleted once the snapshot
  // bytes exist.
  delete s.session._samplerSession.exchange(nullptr);
  writeFile(dir.path() / "marked.mvs", saved);
  // Bit 16 has to be set, or the sampler section with the bookmark would not be read.
  Loaded l(dir.path() / "marked.mvs", 2 | 16);
  ASSERT_EQ(l.result, 57);
  SnapshotCommunicator comm(&l.session, nullptr, nullptr);
  CharVectorDataWriter w(nullptr, nullptr);
  comm.writeSnapshotData(&w);
  w.flush();
  const Bytes reply = bytesOf(w.getBytes());
  // Only the end of the reply is compared, because what precedes it holds ids that are addresses,
  // a time and a file path, which change from run to run.
  CharVectorDataWriter tail(nullptr, nullptr);
  tail.writeByte(0);  // no thread infos
  tail.writeInt(1);
  tail.writeLong(4000000);
  tail.writeString("mark");
  tail.writeByte(0);  // no new descriptors
  tail.writeByte(0);
  tail.flush();
  const Bytes expected = bytesOf(tail.getBytes());
  // Makes sure that stepping back from the end below stays inside the reply.
  ASSERT_GE(reply.size(), expected.size());
  EXPECT_EQ(Bytes(reply.end() - static_cast<long>(expected.size()), reply.end()), expected);
  std::remove((dir.path() / "marked.mvs").string().c_str());
}

TEST_F(SnapshotReadTest, Command33OnAFailedLoad) {
  writeFile(dir.path() / "bad.mvs", Bytes{1, 2, 3});
  testing::internal::CaptureStderr();
  // Three bytes do not even hold the magic. The session must nevertheless stay usable for a
  // command 33.
  Loaded l(dir.path() / "bad.mvs", 2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.result, -1003);
  SnapshotCommunicator comm(&l.session, nullptr, nullptr);
  CharVectorDataWriter w(nullptr, nullptr);
  comm.writeSnapshotData(&w);
  w.flush();
  Bytes b = bytesOf(w.getBytes());
  // The same 30 bytes as the reply without a reader in Command33; a failed load adds no header
  // tail and no ids.
  ASSERT_EQ(b.size(), 9u + 2 + 8 + 4 + 1 + 4 + 2);
  EXPECT_EQ(static_cast<std::int32_t>(be32(b, 0)), -1003);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[9], 0);
  EXPECT_EQ(b[10], 0);
}

TEST(SnapshotCommandsTest, SelectedIdsStopWithThePayload) {
  SnapshotProfilingSession session;
  SnapshotCommunicator comm(&session, nullptr, nullptr);
  // A count far beyond the payload: the loop ends with the payload.
  const unsigned char payload[] = {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5};
  ByteArrayDataReader r(payload, sizeof payload);
  // The count is 0x7FFFFFFF, but only one id, 5, follows. The failed state shows that the reading
  // of the second id was tried and ended the loop.
  comm.readSelectedIds(&r);
  EXPECT_TRUE(r.isFailed());
}

// The snapshot file: two gzip streams and the 18-byte trailer, written under
// a unique name beside the target and renamed; a refused save leaves an
// existing file alone.
class SnapshotFileTest : public ::testing::Test {
 protected:
  // A save is refused unless the settings are configured. gSession is shared by the whole process,
  // so what is installed here has to come out again in TearDown.
  void SetUp() override {
    gSession->_settings = new SessionSettings();
    gSession->_settings->configured = true;
    gSession->_classSession = &classes;
  }
  void TearDown() override {
    // The class part is a member of the fixture and dies with it; the global session must not keep
    // the pointer. The settings were allocated in SetUp and are deleted here.
    gSession->_classSession = nullptr;
    delete gSession->_settings;
    gSession->_settings = nullptr;
  }
  ClassProfilingSession classes{gSession};
  test::ScratchDirectory dir{"mv-snap-file"};
};

TEST_F(SnapshotFileTest, StreamsAndTrailer) {
  std::string path = (dir.path() / "out.mvs").string();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(saveSnapshotToFile(gSession, path.c_str(), nullptr, nullptr));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Done."), std::string::npos);
  Bytes file = readFile(path);
  ASSERT_GT(file.size(), static_cast<std::size_t>(kSnapshotTrailerSize));
  // The trailer is 18 bytes: a byte 1, the end of the snapshot stream as a long, a byte 0 and a
  // second long that is 0 here, 1 + 8 + 1 + 8.
  std::size_t t = file.size() - kSnapshotTrailerSize;
  EXPECT_EQ(file[t], 1);
  std::int64_t snapshotEnd = be64(file, t + 1);
  EXPECT_EQ(file[t + 9], 0);
  EXPECT_EQ(be64(file, t + 10), 0);
  // Both limits guard the reads below: two bytes at the start of the file and two at snapshotEnd.
  ASSERT_GT(snapshotEnd, 2);
  ASSERT_LT(static_cast<std::size_t>(snapshotEnd), t);
  EXPECT_EQ(file[0], 0x1F);
  EXPECT_EQ(file[1], 0x8B);
  // The end of the first stream is the start of the second, which again begins with the gzip mark
  // 0x1F 0x8B.
  EXPECT_EQ(file[static_cast<std::size_t>(snapshotEnd)], 0x1F);
  EXPECT_EQ(file[static_cast<std::size_t>(snapshotEnd) + 1], 0x8B);
  // Only the target is left in the directory.
  int entries = 0;
  // Counts everything except the target, so a temporary file left beside it would show.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() == path ? 0 : 1;
  EXPECT_EQ(entries, 0);
  // The first stream alone is the container.
  Bytes first(file.begin(), file.begin() + snapshotEnd);
  // Cut at snapshotEnd, the first stream must load on its own, without the configuration stream
  // and the trailer.
  writeFile(dir.path() / "first.gz", first);
  Loaded l(dir.path() / "first.gz", 2);
  EXPECT_EQ(l.result, 57);
}

TEST_F(SnapshotFileTest, RefusedSavesLeaveTheFile) {
  std::string path = (dir.path() / "keep.mvs").string();
  // Content that no save would produce; finding it again at the end proves that none of the
  // refused saves touched the file.
  writeFile(path, Bytes{9, 9, 9});
  gSession->_settings->configured = false;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(saveSnapshotToFile(gSession, path.c_str(), nullptr, nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not save snapshot. Session is not yet configured."),
            std::string::npos);
  // Configured again, so that the next refusal can only come from the cleaned-up flag.
  gSession->_settings->configured = true;
  gSessionCleanedUp.store(true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(saveSnapshotToFile(gSession, path.c_str(), nullptr, nullptr));
  gSessionCleanedUp.store(false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not save snapshot. VM already terminated."),
            std::string::npos);
  // A directory that does not exist: nothing is written, no "Done.".
  std::string missing = (dir.path() / "no" / "such.mvs").string();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(saveSnapshotToFile(gSession, missing.c_str(), nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Done."), std::string::npos);
  // Checked once after all refusals, as any of them could have replaced the file.
  EXPECT_EQ(readFile(path), (Bytes{9, 9, 9}));
}

} // namespace
} // namespace mervolant

namespace mervolant {
namespace {

// The CPU section with a thread, its tree, a call trace and a monitor tree,
// written and read back: ids are mapped, the merged tree sums the thread.
TEST(CpuSnapshotSectionTest, ThreadsTreesAndMonitorTreeRoundTrip) {
  // Class and methods live on the stack and are shared by the written and the read data, so the
  // checks can compare pointers.
  ClassData app("com.example.App", 0);
  MethodDesc run(&app, "run", 3);
  MethodDesc work(&app, "work", 4);
  CpuSnapshotData out;
  out.noCpuData = false;
  out.cpuMode = 3;
  out.blockedThreshold = 5;
  out.waitingThreshold = 6;
  auto* thread = new ThreadData();
  // A thread without this information is left out of the section, which is why only one of the two
  // threads comes back.
  thread->_threadInfo = new ThreadInfo(thread, "main", "main", "system", 0);
  CallStackTree* top = thread->_cpuRoot->addChild(&run, 3, &thread->_pool);
  top->addTime(700, false);
  top->addChild(&work, 9, &thread->_pool)->addTime(400, false);
  out.threads.push_back(thread);
  // The test does not delete the threads it allocates; the flag marks them as belonging to out.
  out.ownsThreads = true;
  auto* silent = new ThreadData();  // no thread information: not written
  out.threads.push_back(silent);
  // The time is negative so that a reader that treats it as unsigned is noticed.
  out.callTraces.push_back({thread, &work, -12});
  CallStackTree* monitorNode = out.monitorTree->addChild(&work, 1, &out.monitorTreePool);
  MonitorEvent kept;
  kept.kind = kMonitorContended;
  kept.start = 123;
  kept.duration = 45;
  kept.monitorId = 2;
  kept.monitorClass = &app;
  kept.thread = thread;
  kept.threadNode = monitorNode;
  out.keptMonitorEvents.push_back(kept);
  // A copy that differs in kind and monitor id, so that kept and pending events cannot be mistaken
  // for each other when read back.
  MonitorEvent open = kept;
  open.kind = kMonitorWait;
  open.monitorId = 3;
  out.pendingMonitorEvents.push_back(open);
  auto* record = new MonitorRecord();
  record->key = 77;
  record->monitorId = 2;
  record->monitorClass = &app;
  record->statistics.blockedCount = 1;
  out.monitorRecords.push_back(record);
  CharVectorDataWriter w(nullptr, nullptr);
  // readCpuSnapshotSection starts with this int in the current layout, but writeCpuSnapshotSection
  // does not write it, so the test puts it in front.
  w.writeInt(0);  // no probe metadata
  writeCpuSnapshotSection(out, w);
  w.flush();
  std::vector<char> bytes = w.getBytes();

  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  r.setIdSize(8);
  // Ids in the section are addresses of classes and methods. In a full load the classes section
  // makes them known; here each is mapped to its own object by hand.
  r.mapId(reinterpret_cast<std::uintptr_t>(&run), &run, ID_METHOD);
  r.mapId(reinterpret_cast<std::uintptr_t>(&work), &work, ID_METHOD);
  r.mapId(reinterpret_cast<std::uintptr_t>(&app), &app, ID_CLASS);
  CpuSnapshotData in;
  readCpuSnapshotSection(&in, r, 57, false, nullptr, nullptr);
  // References are complete only after this call, so it comes before the checks of methods,
  // classes and threads.
  r.resolveIdRefs();
  ASSERT_FALSE(r.isFailed());
  // The reader took exactly what the writer wrote; an item missing on one side would leave bytes
  // over.
  EXPECT_EQ(r.available(), 0);
  EXPECT_FALSE(in.noCpuData);
  EXPECT_EQ(in.cpuMode, 3);
  EXPECT_EQ(in.blockedThreshold, 5);
  EXPECT_EQ(in.waitingThreshold, 6);
  ASSERT_EQ(in.threads.size(), 1u);
  ASSERT_NE(in.threads[0]->_threadInfo, nullptr);
  EXPECT_STREQ(in.threads[0]->_threadInfo->name, "main");
  CallStackTree* readTop = in.threads[0]->_cpuRoot->getFirstChild();
  ASSERT_NE(readTop, nullptr);
  EXPECT_EQ(readTop->method, &run);
  EXPECT_EQ(readTop->time.get(), 700);
  ASSERT_EQ(in.callTraces.size(), 1u);
  EXPECT_EQ(in.callTraces[0].thread, in.threads[0]);
  EXPECT_EQ(in.callTraces[0].method, &work);
  EXPECT_EQ(in.callTraces[0].time, -12);
  ASSERT_NE(in.monitorTree->getFirstChild(), nullptr);
  EXPECT_EQ(in.monitorTree->getFirstChild()->method, &work);
  // Monitor events refer to the thread read from the section and to the
  // read monitor tree; the record keeps its key and statistics.
  ASSERT_EQ(in.keptMonitorEvents.size(), 1u);
  EXPECT_TRUE(in.currentMonitorEvents.empty());
  ASSERT_EQ(in.pendingMonitorEvents.size(), 1u);
  const MonitorEvent& readKept = in.keptMonitorEvents[0];
  EXPECT_EQ(readKept.kind, kMonitorContended);
  EXPECT_EQ(readKept.start, 123);
  EXPECT_EQ(readKept.duration, 45u);
  EXPECT_EQ(readKept.monitorClass, &app);
  EXPECT_EQ(readKept.thread, in.threads[0]);
  // The event has to point into the tree just read and not at monitorNode, which belongs to the
  // written data.
  EXPECT_EQ(readKept.threadNode, in.monitorTree->getFirstChild());
  EXPECT_EQ(in.pendingMonitorEvents[0].monitorId, 3u);
  ASSERT_EQ(in.monitorRecords.size(), 1u);
  EXPECT_EQ(in.monitorRecords[0]->key, 77u);
  EXPECT_EQ(in.monitorRecords[0]->monitorClass, &app);
  EXPECT_EQ(in.monitorRecords[0]->statistics.blockedCount.get(), 1u);
  CallStackTree* merged = in.callTreeViewData.mergedTree;
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(in.callTreeViewData.viewTree, merged);
  CallStackTree* mergedTop = merged->findChild(&run, 3);
  ASSERT_NE(mergedTop, nullptr);
  // Only one thread has been merged, so the sum equals that thread's own time.
  EXPECT_EQ(mergedTop->time.get(), 700);
  ASSERT_NE(mergedTop->findChild(&work, 9), nullptr);
  EXPECT_EQ(mergedTop->findChild(&work, 9)->time.get(), 400);
}

// A monitor-event count beyond the bytes of the section fails the reading
// after the events that were there; nothing later is taken from the stream.
TEST(CpuSnapshotSectionTest, TheCpuPartWritesItsRecordsAndReadsFoldedOnesBackForIt) {
  test::ScratchDirectory dir("mv-snap-cpu");
  ProfilingSession session;
  // The directory is where this session can keep its file of dead threads.
  CpuProfilingSession cpu(&session, dir.path().string());
  cpu._noCpuData = false;
  cpu._cpuMode = 3;
  ClassData app("com.example.App", 0);
  MethodDesc run(&app, "run", 3);
  auto* folded = new ThreadData();
  folded->_threadInfo = new ThreadInfo(folded, "ended", "main", "", 0);
  folded->_cpuRoot->addChild(&run, 4, &folded->_pool)->addTime(250, false);
  // The trees go to the file and the record keeps their position. A negative value would mean that
  // nothing was stored, and the trees must not be deleted in that case.
  folded->_deadFileOffset = cpu._deadThreads.append(folded);
  ASSERT_GE(folded->_deadFileOffset, 0);
  // From here on the record looks like a thread that has ended: its information is in memory, both
  // trees are gone and only the offset leads to them.
  folded->_cpuRoot->deleteTree();
  folded->_cpuRoot = nullptr;
  folded->_probeEventRoot->deleteTree();
  folded->_probeEventRoot = nullptr;
  auto* alive = new ThreadData();
  alive->_threadInfo = new ThreadInfo(alive, "alive", "main", "", 0);
  // The order is kept in the section, so the ended thread comes back as threads[0] and the living
  // one as threads[1].
  cpu._threads = {folded, alive};
  cpu._callTraces = new std::vector<CallTraceEntry>{{alive, &run, 5}};

  CharVectorDataWriter w(nullptr, nullptr);
  w.writeInt(0);  // no probe metadata
  cpu.writeSnapshotSection(&w, nullptr);
  w.flush();
  // The writing must not leave the record changed; otherwise each save would keep more trees of
  // ended threads in memory.
  EXPECT_EQ(folded->_cpuRoot, nullptr) << "the trees read back for the section are freed again";

  std::vector<char> bytes = w.getBytes();
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  r.setIdSize(8);
  r.mapId(reinterpret_cast<std::uintptr_t>(&run), &run, ID_METHOD);
  CpuSnapshotData in;
  readCpuSnapshotSection(&in, r, 57, false, nullptr, nullptr);
  r.resolveIdRefs();
  ASSERT_FALSE(r.isFailed());
  EXPECT_FALSE(in.noCpuData);
  EXPECT_EQ(in.cpuMode, 3);
  ASSERT_EQ(in.threads.size(), 2u);
  EXPECT_STREQ(in.threads[0]->_threadInfo->name, "ended");
  const CallStackTree* node = in.threads[0]->_cpuRoot->findChild(&run, 4);
  ASSERT_NE(node, nullptr);
  // The time was only in the file when the section was written, so it can have come from nowhere
  // else.
  EXPECT_EQ(node->time.get(), 250);
  ASSERT_EQ(in.callTraces.size(), 1u);
  EXPECT_EQ(in.callTraces[0].thread, in.threads[1]);
  EXPECT_EQ(in.callTraces[0].time, 5);
}

TEST_F(SnapshotReadTest, ReadThreadsGoToTheDeadThreadsFileAndComeBackForViewsAndSaves) {
  SmallSession s;
  MethodDesc* run = s.classes->methods()[0];
  CpuProfilingSession cpu(&s.session, "");
  cpu._noCpuData = false;
  cpu._cpuMode = 3;
  auto* t = new ThreadData();
  t->_threadInfo = new ThreadInfo(t, "worker", "main", "", 0);
  t->_cpuRoot->addChild(run, 2, &t->_pool)->addTime(300, true);
  // A script-split method with time below it, found again when read.
  auto* script = new ClassData("page.js", CLASS_KIND_SPLIT_SCRIPT);
  s.classes->addClass(script);
  auto* js = new MethodDesc();
  js->_class = script;
  js->_name = strdup("main.js");
  js->_signature = strdup("");
  s.classes->addMethod(js);
  // The script method has no time of its own, just 40 in the call below it.
  t->_cpuRoot->addChild(js, 0, &t->_pool)->addChild(run, 7, &t->_pool)->addTime(40, true);
  cpu._threads.push_back(t);
  // The CPU part is a local object that is destroyed before s, so the session has it just for the
  // writing and gets null again at once.
  s.session._cpuSession = &cpu;
  const Bytes saved = s.raw();
  s.session._cpuSession = nullptr;
  writeFile(dir.path() / "cpu.mvs", saved);
  Loaded l(dir.path() / "cpu.mvs", 2 | 8 | 16);
  ASSERT_EQ(l.result, 57);
  CpuProfilingSession* loaded = l.session._cpuSession;
  ASSERT_EQ(loaded->_threads.size(), 1u);
  ThreadData* read = loaded->_threads[0];
  // Loading moves the trees of a read thread to the dead-threads file, so memory holds the merged
  // tree and not the trees of each thread besides.
  EXPECT_GE(read->_deadFileOffset, 0);
  EXPECT_EQ(read->_cpuRoot, nullptr) << "the trees wait in the file";
  // SmallSession adds "run" first, and the order of the methods survives the file.
  MethodDesc* loadedRun = l.session._classSession->methods()[0];
  ASSERT_EQ(loaded->_newScriptMethods.size(), 1u);
  EXPECT_STREQ(loaded->_newScriptMethods[0]->_name, "main.js");
  // The merged view holds the thread's time; a rebuild reads the thread back.
  CallStackTree* merged = loaded->_callTreeViewData.mergedTree;
  ASSERT_NE(merged->findChild(loadedRun, 2), nullptr);
  EXPECT_EQ(merged->findChild(loadedRun, 2)->time.get(), 300);
  CharVectorDataWriter idsRequest(nullptr, nullptr);
  idsRequest.writeInt(1);
  idsRequest.writeInt(5);
  idsRequest.flush();
  ByteArrayDataReader ids(idsRequest.getBytes().data(), static_cast<int>(idsRequest.getBytes().size()));
  // Builds the merged tree again from the threads, which forces the tree of "worker" to be read
  // from the file.
  mergeAllThreads(loaded->_viewSource, ids, loaded->_callTreeViewData);
  // The tree is fetched from the view data once more and not through merged, because the rebuild
  // may have replaced it.
  ASSERT_NE(loaded->_callTreeViewData.mergedTree->findChild(loadedRun, 2), nullptr);
  EXPECT_EQ(loaded->_callTreeViewData.mergedTree->findChild(loadedRun, 2)->time.get(), 300);
  EXPECT_EQ(read->_cpuRoot, nullptr) << "freed again after the merge";
  // Saved again, the snapshot carries the thread's tree.
  const std::string again = (dir.path() / "again.mvs").string();
  {
    GzFileDataWriter gz(nullptr, nullptr, again.c_str(), false);
    ASSERT_TRUE(l.session.writeSnapshot(&gz, false, true));
    gz.flush();
  }
  Loaded second(again, 2 | 8 | 16);
  ASSERT_EQ(second.result, 57);
  MethodDesc* secondRun = second.session._classSession->methods()[0];
  const CallStackTree* node = second.session._cpuSession->_callTreeViewData.mergedTree->findChild(secondRun, 2);
  ASSERT_NE(node, nullptr);
  // Still 300 after a second save and load: the time is neither lost with the folded tree nor
  // counted twice.
  EXPECT_EQ(node->time.get(), 300);
}

TEST(CpuSnapshotSectionTest, AnEventCountBeyondTheSectionFailsCleanly) {
  // The items up to the count are valid for version 57, so the failure can only come from the
  // events: two are announced, and a single int follows.
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeInt(0);
  w.writeByte(1);
  w.writeByte(0);
  w.writeInt(3);
  w.writeByte(0);
  w.writeInt(2);  // two kept monitor events
  w.writeInt(99);
  w.flush();
  std::vector<char> bytes = w.getBytes();
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  r.setIdSize(8);
  CpuSnapshotData in;
  readCpuSnapshotSection(&in, r, 57, false, nullptr, nullptr);
  EXPECT_TRUE(r.isFailed());
  // An event that was begun but not finished is not kept.
  EXPECT_TRUE(in.keptMonitorEvents.empty());
  // The thresholds come later in the section; they keep their initial 0, as reading ended before
  // them.
  EXPECT_EQ(in.blockedThreshold, 0);
}

// A save of the live session asks JVMTI for every thread's contended
// monitor while it holds THREAD_LOCK alone, never the locks of its sections.
class SnapshotLiveMonitorsTest : public test::JvmTest {};

TEST_F(SnapshotLiveMonitorsTest, CurrentMonitorsAreCollectedUnderThreadLockAlone) {
  test::FakeJvmti fake;
  // Both kinds of monitors have to exist before the fake environment is published, since the save
  // takes locks from the lock set.
  ASSERT_EQ(createStartupMonitor(fake.env()), JVMTI_ERROR_NONE);
  createLockSetMonitors(fake.env());
  gJvmtiEnv.store(fake.env());
  std::vector<LockMask> held;
  // Runs inside the save at each query and notes the locks the thread holds at that moment. It
  // refers to held, which therefore has to outlive the save.
  fake.onContendedMonitorQuery([&held] { held.push_back(lockorder::heldByThisThread()); });
  {
    LiveProfilingSession session;
    session._settings = new SessionSettings();
    session._cpuSession = new CpuProfilingSession(&session, getTempDir());
    jclass threadClass = env()->FindClass("java/lang/Thread");
    jobject current =
        env()->CallStaticObjectMethod(threadClass, env()->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
    // A record of the current thread gives the save exactly one thread to ask about, which makes
    // the one entry in held certain to expect.
    LiveThreadManager record(&session, env()->NewWeakGlobalRef(current));
    // The list holds the address of a local object, so it is taken out again before the block
    // ends. The check between the two is an EXPECT, which does not leave the test early.
    threadRecordList().push_back(&record);
    CharVectorDataWriter w(env(), nullptr);
    EXPECT_TRUE(session.writeSnapshot(&w, false, true));
    threadRecordList().pop_back();
  }
  gJvmtiEnv.store(nullptr);
  gLockSet.created.store(false);
  ASSERT_EQ(held.size(), 1u);
  // Compares the whole mask and not just one bit, so any further lock held during the query fails
  // the test.
  EXPECT_EQ(held[0], THREAD_LOCK);
}

} // namespace
} // namespace mervolant
