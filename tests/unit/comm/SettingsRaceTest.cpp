// Command 1 replaces and frees the session's settings on the communication
// thread while other threads (VMInit's update of the Java half) copy what
// they need out of them: a copy must always see one whole, live settings
// record. Under AddressSanitizer a read of freed settings fails the test.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "comm/LiveRequests.h"
#include "comm/SnapshotFile.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/TempFiles.h"
#include "support/FakeJvmti.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

// The configuration text of session `id`, padded so that copying it takes a
// while.
std::string configText(std::int32_t id, std::size_t padding = 16384) {
  return "<config><session id=\"" + std::to_string(id) + "\"/><!--" + std::string(padding, 'p') + "--></config>";
}

SessionSettings* settingsOfSession(std::int32_t id, std::size_t padding = 16384) {
  const std::string xml = configText(id, padding);
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeInt(id);
  w.writeInt(static_cast<std::int32_t>(xml.size()));
  w.writeBytes(xml.data(), static_cast<int>(xml.size()));
  w.writeString("");
  w.writeByte(0);
  w.flush();
  ByteArrayDataReader reader(w.getBytes().data(), static_cast<int>(w.getBytes().size()));
  auto* settings = new SessionSettings();
  EXPECT_TRUE(settings->readFromStream(&reader));
  settings->configured = true;
  return settings;
}

class CommSettingsRace : public ::testing::Test {
 protected:
  void SetUp() override {
    gJvmtiEnv.store(fake_.env());
    ASSERT_EQ(createStartupMonitor(fake_.env()), JVMTI_ERROR_NONE);
    createLockSetMonitors(fake_.env());
  }
  void TearDown() override {
    gJvmtiEnv.store(nullptr);
    gLockSet.created.store(false);
  }

  test::FakeJvmti fake_;
};

TEST_F(CommSettingsRace, CopiesSeeWholeLiveSettingsWhileCommandOneReplacesThem) {
  constexpr std::int32_t kReplacements = 200;
  LiveProfilingSession session;
  session._settings = settingsOfSession(0);
  std::atomic<bool> done{false};
  std::thread communication([&] {
    for (std::int32_t id = 1; id <= kReplacements; ++id) {
      SessionSettings* fresh = settingsOfSession(id);
      freeReplacedSettings(&session, replaceSettings(&session, fresh, nullptr), nullptr);
    }
    done.store(true);
  });

  std::int32_t copies = 0;
  std::int32_t lastId = 0;
  while (!done.load()) {
    UpdateConfigArguments a;
    ASSERT_TRUE(copyUpdateConfigArguments(&session, true, &a, nullptr));
    // The id and the text come from the same settings, never older ones.
    ASSERT_EQ(a.text, configText(a.sessionId));
    ASSERT_GE(a.sessionId, lastId);
    lastId = a.sessionId;
    ++copies;
  }
  communication.join();
  EXPECT_GT(copies, 0);

  UpdateConfigArguments last;
  ASSERT_TRUE(copyUpdateConfigArguments(&session, true, &last, nullptr));
  EXPECT_EQ(last.sessionId, kReplacements);
  session._settings->configured = false;
  EXPECT_FALSE(copyUpdateConfigArguments(&session, true, &last, nullptr)) << "only configured settings are passed on";
  EXPECT_TRUE(copyUpdateConfigArguments(&session, false, &last, nullptr));
}

// A snapshot file saved through the Java API (any Java thread) while command
// 1 replaces the settings: the header and the configuration stream come from
// live settings, and the configuration stream from one whole record. The
// configurations are large, so that a save spends about as long on its
// configuration stream as the replacement on reading the next one: a save
// that read freed settings fails under AddressSanitizer.
TEST_F(CommSettingsRace, FileSavesReadLiveSettingsWhileCommandOneReplacesThem) {
  constexpr std::size_t kPadding = 4 << 20;
  test::ScratchDirectory dir("mv-settings-race");
  getTempDir(dir.path().c_str());
  LiveProfilingSession session;
  session._settings = settingsOfSession(0, kPadding);
  const std::string path = (dir.path() / "race.mvs").string();
  std::atomic<bool> done{false};
  std::thread communication([&] {
    for (std::int32_t id = 1; !done.load(); ++id) {
      SessionSettings* fresh = settingsOfSession(id, kPadding);
      freeReplacedSettings(&session, replaceSettings(&session, fresh, nullptr), nullptr);
    }
  });
  constexpr std::int32_t kSaves = 24;
  std::int32_t saves = 0;
  bool allSaved = true;
  std::string torn;
  for (; saves < kSaves; ++saves) {
    allSaved = saveSnapshotToFile(&session, path.c_str(), nullptr, nullptr) && allSaved;
    // The configuration stream lies between the snapshot's end and the
    // trailer: byte 1, int session id, int length, the text, int seconds.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < static_cast<std::size_t>(kSnapshotTrailerSize)) continue;
    std::int64_t end = 0;
    for (int i = 1; i <= 8; ++i) end = (end << 8) | static_cast<unsigned char>(file[file.size() - kSnapshotTrailerSize + i]);
    const std::string config = (dir.path() / "config.gz").string();
    std::ofstream(config, std::ios::binary)
        .write(file.data() + end, static_cast<std::streamsize>(file.size() - kSnapshotTrailerSize - end));
    GzFileDataReader r(config.c_str());
    r.readByte();
    std::int32_t id = r.readInt();
    std::string text(static_cast<std::size_t>(r.readInt()), '\0');
    r.readFully(text.data(), static_cast<int>(text.size()));
    if (r.isFailed() || text != configText(id, kPadding)) torn = "session " + std::to_string(id);
  }
  done.store(true);
  communication.join();
  EXPECT_TRUE(allSaved);
  EXPECT_EQ(torn, "");
}

// Entries and exits read the CPU mode, time type and line-number switch of the
// settings command 1 installed, not those start-up copied at VMInit.
TEST_F(CommSettingsRace, ReplacedSettingsReachWhatEntriesAndExitsRead) {
  const ThreadRecordSettings saved = gThreadRecordSettings;
  const bool savedRecording = gInstrumentedRecording.load();
  LiveProfilingSession session;
  session._settings = new SessionSettings();
  updateThreadRecordSettings(session, false);
  ASSERT_EQ(gThreadRecordSettings.cpuMode, 3) << "sampling until a front end configures the session";
  struct Case {
    std::int32_t instrumentationType, timeType;
    bool lineNumbers;
    std::int32_t cpuMode;
  };
  for (const Case& c : {Case{1, 2, true, 1}, Case{2, 1, false, 1}, Case{0, 0, true, 0}, Case{3, 1, false, 3}}) {
    SessionSettings* fresh = settingsOfSession(1);
    fresh->instrumentationType = c.instrumentationType;
    fresh->timeType = c.timeType;
    fresh->lineNumbers = c.lineNumbers;
    freeReplacedSettings(&session, replaceSettings(&session, fresh, nullptr), nullptr);
    EXPECT_EQ(gThreadRecordSettings.cpuMode, c.cpuMode) << c.instrumentationType;
    EXPECT_EQ(gThreadRecordSettings.timeType, c.timeType);
    EXPECT_EQ(gThreadRecordSettings.lineNumbers, c.lineNumbers);
    // In sampling mode the records add no time of their own events.
    EXPECT_EQ(gInstrumentedRecording.load(), c.cpuMode != 3) << c.instrumentationType;
  }
  gThreadRecordSettings = saved;
  gInstrumentedRecording.store(savedRecording);
}

} // namespace
} // namespace mervolant
