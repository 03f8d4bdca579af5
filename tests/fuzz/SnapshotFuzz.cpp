// Fuzz target: any bytes as a snapshot file go through the reader (header,
// section table, CRC pass, the sections of every part) with all parts asked
// for, and then through command 33, which copies the Java half's section.
// Nothing may crash, leak or read out of bounds, whatever the file says.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "comm/SnapshotProfilingSession.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace {

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / ("mv-snapshot-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mervolant::getTempDir(scratch().c_str());
  return 0;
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
    SnapshotCommunicator comm(&session, nullptr, nullptr);
    CharVectorDataWriter w(nullptr, nullptr);
    comm.writeSnapshotData(&w);
    comm.writeSnapshotData(&w);  // the reader is gone now
    w.flush();
  }
  // Command 33 hands its files to the front end: none may pile up here.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) {
    if (e.path() != input) std::filesystem::remove(e.path(), ec);
  }
  return 0;
}
