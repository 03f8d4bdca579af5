#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/CheckedFileDataWriter.h"
#include "runtime/Crc32.h"
#include "runtime/FileDataWriter.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/GzFileDataWriter.h"
#include "runtime/StreamTestSupport.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Bit-at-a-time CRC-32 straight from the definition, to check the fast one.
std::uint32_t referenceCrc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t r = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    r ^= p[i];
    for (int k = 0; k < 8; ++k) {
      r = (r >> 1) ^ ((r & 1u) ? 0xEDB88320u : 0u);
    }
  }
  return ~r;
}

TEST(Crc32Test, KnownVectors) {
  const struct {
    const char* text;
    std::uint32_t crc;
  } cases[] = {{"", 0}, {"abc", 0x352441C2u}, {"123456789", 0xCBF43926u}, {"a", 0xE8B7BE43u}};
  for (const auto& c : cases) {
    EXPECT_EQ(computeCrc32(c.text, std::strlen(c.text)), c.crc) << c.text;
    EXPECT_EQ(~updateCrc32(kCrc32Start, c.text, std::strlen(c.text)), c.crc) << c.text;
  }
}

TEST(Crc32Test, RegisterCarriesAcrossCallsAndMatchesTheDefinition) {
  std::mt19937 rng(42);
  Bytes data(100000);
  for (auto& b : data) {
    b = static_cast<std::uint8_t>(rng());
  }
  std::uint32_t r = kCrc32Start;
  std::size_t at = 0;
  for (std::size_t piece : {1u, 7u, 4096u, 3u, 50000u}) {
    r = updateCrc32(r, data.data() + at, piece);
    at += piece;
  }
  r = updateCrc32(r, data.data() + at, data.size() - at);
  EXPECT_EQ(~r, referenceCrc32(data.data(), data.size()));
  EXPECT_EQ(updateCrc32(r, nullptr, 0), r);
}

// Each test gets a fresh directory of its own.
class StreamFileTest : public ::testing::Test {
protected:
  static Bytes readFile(const fs::path& p) {
    Bytes out;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) {
      return out;
    }
    int c;
    while ((c = std::fgetc(f)) != EOF) {
      out.push_back(static_cast<std::uint8_t>(c));
    }
    std::fclose(f);
    return out;
  }
  test::ScratchDirectory scratch{"mv-streams-" +
                                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  const fs::path dir = scratch.path();
};

TEST_F(StreamFileTest, CheckedWriterCrcCoversExactlyEachSection) {
  std::FILE* f = std::fopen((dir / "sections").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  CheckedFileDataWriter w(nullptr, nullptr, f);
  EXPECT_EQ(w.finish(), 0u);  // nothing written
  w.writeInt(0x31323334);
  w.writeString("56789", 5);
  std::uint32_t first = w.finish();
  w.restartCrc();
  Bytes big(DataWriter::kBufferSize + 100, 0x42);  // passes the sink in pieces
  w.writeBytes(big.data(), 10);
  w.writeBytes(big.data(), static_cast<int>(big.size()));
  std::uint32_t second = w.finish();
  std::fclose(f);
  Bytes file = readFile(dir / "sections");
  ASSERT_EQ(file.size(), 4u + 7u + 10u + big.size());
  EXPECT_EQ(first, referenceCrc32(file.data(), 11));
  EXPECT_EQ(second, referenceCrc32(file.data() + 11, file.size() - 11));
  EXPECT_FALSE(w.isFailed());
}

TEST_F(StreamFileTest, FileWriterThatCannotWriteFails) {
  std::FILE* created = std::fopen((dir / "ro").c_str(), "wb");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  std::FILE* f = std::fopen((dir / "ro").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  FileDataWriter w(nullptr, nullptr, f);
  w.writeInt(1);
  w.flush();
  EXPECT_TRUE(w.isFailed());
  std::fclose(f);
}

TEST_F(StreamFileTest, GzipRoundTripAppendAndPosition) {
  const fs::path path = dir / "snap.gz";
  Bytes payload(300000);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 7);
  }
  {
    GzFileDataWriter w(nullptr, nullptr, path.c_str(), false);
    w.writeInt(0xCAFED00D);
    w.writeBytes(payload.data(), static_cast<int>(payload.size()));
    w.flush();
    EXPECT_FALSE(w.isFailed());
  }
  {
    GzFileDataWriter w(nullptr, nullptr, path.c_str(), true);  // a second gzip member
    w.writeLong(-5);
    w.flush();
    EXPECT_FALSE(w.isFailed());
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  GzFileDataReader r(path.c_str());
  EXPECT_EQ(r.getPosition(), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(r.readInt()), 0xCAFED00Du);
  Bytes back(96);
  r.readFully(back.data(), 96);
  EXPECT_EQ(r.getPosition(), 100);
  EXPECT_EQ(back, Bytes(payload.begin(), payload.begin() + 96));
  Bytes rest(payload.size() - 96);
  EXPECT_EQ(r.readFully(rest.data(), static_cast<int>(rest.size())), static_cast<int>(rest.size()));
  EXPECT_EQ(rest, Bytes(payload.begin() + 96, payload.end()));
  EXPECT_EQ(r.readLong(), -5);
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(r.readByte(), 0);  // end of data
  EXPECT_TRUE(r.isFailed());
}

TEST_F(StreamFileTest, GzipWriterInMissingFolderPrintsErrorAndFails) {
  ::testing::internal::CaptureStderr();
  GzFileDataWriter w(nullptr, nullptr, (dir / "no" / "such" / "x.gz").c_str(), false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Mervolant> error\n");
  EXPECT_TRUE(w.isFailed());
  w.writeInt(1);
  w.flush();
  EXPECT_TRUE(w.isFailed());
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(StreamFileTest, GzipReaderOfMissingOrDamagedFileFailsWithoutReadingPast) {
  {
    GzFileDataReader r((dir / "missing.gz").c_str());
    EXPECT_TRUE(r.isFailed());
    EXPECT_EQ(r.getPosition(), -1);
    EXPECT_EQ(r.readInt(), 0);
  }
  const fs::path path = dir / "cut.gz";
  {
    GzFileDataWriter w(nullptr, nullptr, path.c_str(), false);
    Bytes data(50000);
    std::mt19937 rng(1);
    for (auto& b : data) {
      b = static_cast<std::uint8_t>(rng());
    }
    w.writeBytes(data.data(), static_cast<int>(data.size()));
    w.flush();
  }
  fs::resize_file(path, fs::file_size(path) / 2);
  GzFileDataReader r(path.c_str());
  Bytes all(50000);
  int got = r.readFully(all.data(), static_cast<int>(all.size()));
  EXPECT_LT(got, 50000);
  EXPECT_TRUE(r.isFailed());
  EXPECT_EQ(r.readInt(), 0);
}

TEST(CharVectorDataWriterTest, CollectsEverythingFlushed) {
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeShort(0x0102);
  EXPECT_TRUE(w.getBytes().empty());
  Bytes big(DataWriter::kBufferSize + 1, 9);
  w.writeBytes(big.data(), static_cast<int>(big.size()));
  w.writeByte(3);
  w.flush();
  ASSERT_EQ(w.getBytes().size(), 2u + big.size() + 1u);
  EXPECT_EQ(w.getBytes()[0], 1);
  EXPECT_EQ(w.getBytes()[1], 2);
  EXPECT_EQ(w.getBytes().back(), 3);
  w.clear();
  EXPECT_TRUE(w.getBytes().empty());
}

} // namespace
} // namespace mervolant
