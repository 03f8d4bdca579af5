// Fuzz target: any bytes as a snapshot file go through the reader (header,
// section table, CRC pass, the sections of every part) with all parts asked
// for, and then through the requests a front end sends to a loaded snapshot:
// command 33 (which copies the Java half's section), the monitor views, the
// CPU views and the thread data. Nothing may crash, leak or read out of
// bounds, whatever the file says.
//
// A mutator of its own keeps most inputs past the CRC check: it changes the
// content of one section of a well-formed container and writes the container
// anew, with the sections' lengths, offsets and CRCs made to fit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "comm/SnapshotProfilingSession.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Bytes = std::vector<std::uint8_t>;

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / ("mv-snapshot-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// ---------------------------------------------------------------- requests

// The snapshot's communicator with in-memory streams: each request reads the
// given payload and its answer is dropped.
class RequestCommunicator : public mervolant::SnapshotCommunicator {
 public:
  using SnapshotCommunicator::SnapshotCommunicator;

  void request(int command, Bytes payload) {
    _payload = std::move(payload);
    setStreams(new mervolant::CharVectorDataWriter(nullptr, nullptr),
               new mervolant::ByteArrayDataReader(_payload.data(), static_cast<int>(_payload.size())));
    handleCommand(command);
    _writer->flush();
  }

 private:
  Bytes _payload;
};

struct Payload {
  Bytes bytes;
  Payload& i8(int v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Payload& i16(int v) { return i8(v >> 8).i8(v); }
  Payload& i32(std::int32_t v) { return i16(v >> 16).i16(v); }
  Payload& id(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) i8(static_cast<int>(v >> (8 * i)));
    return *this;
  }
  Payload& zeros(int n) {
    bytes.insert(bytes.end(), static_cast<std::size_t>(n), 0);
    return *this;
  }
};

// A view request over all threads (mode 1, no selection, no removals),
// followed by an empty path.
Payload viewRequest(int mode) {
  Payload p;
  p.i32(0).i16(0).i8(0).i16(0).i32(0).id(0).i32(mode).i32(0).i32(0).i32(0).i32(0);
  p.i16(0);
  return p;
}

void sendRequests(mervolant::SnapshotProfilingSession& session) {
  RequestCommunicator comm(&session, nullptr, nullptr);
  comm.request(33, {});
  comm.request(33, {});  // the reader is gone now
  for (int mode : {1, 4, 5}) {
    comm.request(41, viewRequest(mode).bytes);
    comm.request(42, viewRequest(mode).zeros(8).bytes);
    comm.request(50, viewRequest(mode).zeros(4).bytes);
  }
  // The stored view's subtree, with the widest depth a request can ask for.
  comm.request(9, Payload().i32(0x7fffffff).i32(0).i16(0).bytes);
  comm.request(9, Payload().i32(3).i32(100).i16(0).bytes);
  comm.request(10, Payload().i32(0x7fffffff).i32(0).i16(1).id(0).i16(0).bytes);
  comm.request(11, {});
  comm.request(35, {});
  comm.request(36, {});
  for (int kind = 0; kind < 4; ++kind) comm.request(37, Payload().i32(kind).bytes);
  comm.request(65, {});
  comm.request(72, {});
  comm.request(74, Payload().i8(0).bytes);
  comm.request(79, Payload().i32(0).i32(0).i32(0).i32(0).bytes);
  comm.request(102, {});
  comm.request(22, {});
  comm.request(91, Payload().i32(0).bytes);
}

// ---------------------------------------------------------------- mutator

constexpr std::uint32_t kMagic = 0xCAFED00D;
constexpr int kSections = 7;
constexpr std::size_t kEntrySize = 20;
constexpr std::size_t kTableSize = kSections * kEntrySize;

std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void putBe(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// A container: the bytes before the table, and each section's content (the
// bytes after its magic), with the sections' order in the file.
struct Container {
  Bytes header;
  Bytes sections[kSections];
  int fileOrder[kSections];
};

// The table is the 140 bytes before the first section, whose table entry
// points right behind them (the header ends with a variable tail).
bool parse(const std::uint8_t* data, std::size_t size, Container* out) {
  if (size < 8 + kTableSize || be(data, 4) != kMagic) return false;
  for (std::size_t at = 8; at + kTableSize + 4 <= size && at < 65536; ++at) {
    std::int64_t offset[kSections];
    std::int64_t length[kSections];
    bool ok = true;
    for (int s = 0; s < kSections && ok; ++s) {
      length[s] = static_cast<std::int64_t>(be(data + at + s * kEntrySize, 8));
      offset[s] = static_cast<std::int64_t>(be(data + at + s * kEntrySize + 8, 8));
      ok = length[s] >= 0 && offset[s] >= static_cast<std::int64_t>(at + kTableSize) &&
           static_cast<std::uint64_t>(offset[s]) + 4 + static_cast<std::uint64_t>(length[s]) <= size &&
           be(data + offset[s], 4) == kMagic;
    }
    if (!ok || offset[1] != static_cast<std::int64_t>(at + kTableSize)) continue;
    out->header.assign(data, data + at);
    for (int s = 0; s < kSections; ++s) {
      out->sections[s].assign(data + offset[s] + 4, data + offset[s] + 4 + length[s]);
      out->fileOrder[s] = s;
    }
    std::sort(out->fileOrder, out->fileOrder + kSections, [&](int a, int b) { return offset[a] < offset[b]; });
    return true;
  }
  return false;
}

Bytes build(const Container& c) {
  Bytes out = c.header;
  const std::size_t table = out.size();
  out.resize(table + kTableSize);
  for (int slot : c.fileOrder) {
    const Bytes& content = c.sections[slot];
    std::uint8_t* entry = nullptr;
    const std::size_t offset = out.size();
    out.resize(offset + 4);
    putBe(out.data() + offset, kMagic, 4);
    out.insert(out.end(), content.begin(), content.end());
    entry = out.data() + table + static_cast<std::size_t>(slot) * kEntrySize;
    putBe(entry, content.size(), 8);
    putBe(entry + 8, offset, 8);
    putBe(entry + 16, crc32(0, content.data(), static_cast<uInt>(content.size())), 4);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mervolant::getTempDir(scratch().c_str());
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::minstd_rand random(seed);
  Container c;
  // One input in eight, and any input that is no well-formed container, is
  // mutated as plain bytes: the framing gets its share.
  if (random() % 8 == 0 || !parse(data, size, &c)) return LLVMFuzzerMutate(data, size, maxSize);
  // The classes, CPU and sampler sections carry the data; the others now
  // and then.
  static const int kSlots[] = {0, 0, 3, 3, 3, 5, 5, 1, 2, 4, 6};
  const int slot = kSlots[random() % (sizeof kSlots / sizeof kSlots[0])];
  Bytes& content = c.sections[slot];
  const std::size_t room = maxSize > size ? maxSize - size : 0;
  const std::size_t before = content.size();
  content.resize(before + std::min<std::size_t>(room, 64));
  if (before == 0 && content.empty()) return LLVMFuzzerMutate(data, size, maxSize);
  content.resize(LLVMFuzzerMutate(content.data(), before, content.size()));
  Bytes mutated = build(c);
  if (mutated.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, mutated.data(), mutated.size());
  return mutated.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mervolant;
  const std::filesystem::path input = scratch() / "input.mvs";
  {
    std::FILE* f = std::fopen(input.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    SnapshotProfilingSession session;
    session._snapshotReader = new GzFileDataReader(input.c_str());
    session._readResult = session.readSnapshot(session._snapshotReader, nullptr, nullptr, 2 | 4 | 8 | 16,
                                               &session._probeDataPath);
    sendRequests(session);
  }
  // Command 33 hands its files to the front end: none may pile up here.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) {
    if (e.path() != input) std::filesystem::remove(e.path(), ec);
  }
  return 0;
}
