// Snapshots whose CPU section holds one thread tree of 10^6 nodes, against
// gzip of the same bytes. Writing: the whole container (header, sections into
// a temporary file with their CRCs, the table, the copy into a gzip file)
// against zlib's gzwrite of the finished container's bytes into a gzip file,
// at the same level. Reading: loading the gzip file into a front-end session
// (CRC pass, classes, the CPU section with its tree and the merged tree)
// against gzread of the same file into memory. Each side's median time per
// uncompressed byte is printed with the ratio (MB/s = 1000 / ns per byte).
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "comm/SnapshotProfilingSession.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuSnapshotSection.h"
#include "cpu/ThreadData.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/GzFileDataWriter.h"
#include "runtime/TempFiles.h"

using namespace mervolant;

namespace {

constexpr int kNodes = 1000000;
constexpr int kMethods = 2000;

// A session holding the registry of kMethods methods and one thread whose
// tree has kNodes nodes below its root (random shape, fan-out of a few).
void fill(SnapshotProfilingSession& session) {
  ClassProfilingSession* classes = session._classSession;
  auto* owner = new ClassData("com.example.Bench", 0);
  classes->addClass(owner);
  std::vector<MethodDesc*> methods;
  for (int i = 0; i < kMethods; ++i) {
    std::string name = "method" + std::to_string(i);
    auto* m = new MethodDesc(owner, name.c_str(), static_cast<int>(name.size()));
    classes->addMethod(m);
    methods.push_back(m);
  }
  CpuSnapshotData& cpu = *session._cpuData;
  cpu.noCpuData = false;
  cpu.cpuMode = 3;
  auto* thread = new ThreadData();
  thread->_threadInfo = new ThreadInfo(thread, "main", "main", "system", 0);
  cpu.threads.push_back(thread);
  cpu.ownsThreads = true;
  std::mt19937 random(7);
  std::vector<CallStackTree*> nodes{thread->_cpuRoot};
  nodes.reserve(kNodes + 1);
  for (int i = 0; i < kNodes; ++i) {
    CallStackTree* parent = nodes[random() % nodes.size()];
    CallStackTree* child =
        parent->addChild(methods[random() % methods.size()], static_cast<std::uint16_t>(i % 700), &thread->_pool);
    child->addTime(static_cast<std::int64_t>(random() % 100000), false);
    child->addCount(1 + random() % 5, false);
    nodes.push_back(child);
  }
}

} // namespace

int main() {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "mv-snapshot-bench";
  std::filesystem::create_directories(dir);
  getTempDir(dir.c_str());
  const std::string snapshotFile = (dir / "bench.mvs").string();
  const std::string plainFile = (dir / "plain.gz").string();

  SnapshotProfilingSession session;
  fill(session);
  std::vector<char> raw;
  {
    CharVectorDataWriter w(nullptr, nullptr);
    session.writeSnapshot(&w, false, true);
    w.flush();
    raw = w.getBytes();
  }
  const double bytes = static_cast<double>(raw.size());
  std::printf("snapshot: %d nodes, %.1f MB uncompressed; figures per uncompressed byte\n", kNodes, bytes / 1e6);

  auto writeSnapshot = [&] {
    GzFileDataWriter gz(nullptr, nullptr, snapshotFile.c_str(), false);
    session.writeSnapshot(&gz, false, true);
    gz.flush();
  };
  auto writeGzip = [&] {
    gzFile gz = gzopen(plainFile.c_str(), "wb");
    gzwrite(gz, raw.data(), static_cast<unsigned>(raw.size()));
    gzclose(gz);
  };
  std::printf("write: container into a temporary file, CRCs, table, copy into gzip | gzwrite of its bytes\n");
  bench::compare("snapshot write, 1M CPU nodes", bytes, writeSnapshot, writeGzip, 5, 0.5);

  writeSnapshot();
  std::int32_t result = 0;
  auto readSnapshot = [&] {
    SnapshotProfilingSession loaded;
    loaded._snapshotReader = new GzFileDataReader(snapshotFile.c_str());
    result = loaded.readSnapshot(loaded._snapshotReader, nullptr, nullptr, 2 | 8 | 16, &loaded._probeDataPath);
  };
  std::vector<char> inflated(raw.size() + 1);
  auto readGzip = [&] {
    gzFile gz = gzopen(snapshotFile.c_str(), "rb");
    gzread(gz, inflated.data(), static_cast<unsigned>(inflated.size()));
    gzclose(gz);
  };
  std::printf("read: load into a front-end session (CRC pass, classes, CPU tree, merged tree) | gzread of the file\n");
  bench::compare("snapshot read, 1M CPU nodes", bytes, readSnapshot, readGzip, 5, 0.5);
  if (result != 57) {
    std::printf("the snapshot did not read back (%d)\n", result);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
