// Throughput of the stream writer and reader against an in-memory target,
// each with its "ratio_to_memcpy": time of the stream path divided by the
// time of one memcpy of the same bytes. And the CRC-32 over 64 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <vector>

#include "runtime/ByteArrayDataReader.h"
#include "runtime/Crc32.h"
#include "runtime/DataWriter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Copies what it receives into a preallocated region, like a sink that keeps
// the bytes.
class MemoryWriter : public mervolant::DataWriter {
public:
  explicit MemoryWriter(std::size_t capacity) : DataWriter(nullptr, nullptr), m_target(capacity) {}
  int write(const void* bytes, int length) override {
    std::memcpy(m_target.data() + m_at, bytes, static_cast<std::size_t>(length));
    m_at += static_cast<std::size_t>(length);
    return length;
  }
  void rewind() { m_at = 0; }
  const std::uint8_t* data() const { return m_target.data(); }
  std::size_t size() const { return m_at; }

private:
  std::vector<std::uint8_t> m_target;
  std::size_t m_at = 0;
};

// Runs the benchmark loop over `body`, then as many rounds of `baseline`
// (memcpy of the same bytes: one copy of `bytes` bytes unless given) and
// reports the ratio of the two times.
void runWithMemcpyRatio(benchmark::State& state, std::size_t bytes, const std::function<void()>& body,
                        std::function<void()> baseline = nullptr) {
  std::vector<std::uint8_t> from(bytes, 1);
  std::vector<std::uint8_t> to(bytes);
  if (!baseline) {
    baseline = [&] { std::memcpy(to.data(), from.data(), bytes); };
  }
  baseline();  // both targets are touched before timing
  auto start = Clock::now();
  for (auto _ : state) {
    body();
  }
  auto streamTime = Clock::now() - start;
  start = Clock::now();
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    baseline();
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  auto copyTime = Clock::now() - start;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["ratio_to_memcpy"] =
      copyTime.count() > 0 ? static_cast<double>(streamTime.count()) / static_cast<double>(copyTime.count()) : 0.0;
}

constexpr int kValues = 1 << 20;

void BM_WriteInts(benchmark::State& state) {
  MemoryWriter w(kValues * 4);
  runWithMemcpyRatio(state, kValues * 4, [&] {
    w.rewind();
    for (int i = 0; i < kValues; ++i) {
      w.writeInt(i);
    }
    w.flush();
    benchmark::DoNotOptimize(w.data());
  });
}
BENCHMARK(BM_WriteInts);

void BM_WriteLongs(benchmark::State& state) {
  MemoryWriter w(kValues * 8);
  runWithMemcpyRatio(state, kValues * 8, [&] {
    w.rewind();
    for (int i = 0; i < kValues; ++i) {
      w.writeLong(static_cast<std::int64_t>(i) * 0x100000001LL);
    }
    w.flush();
    benchmark::DoNotOptimize(w.data());
  });
}
BENCHMARK(BM_WriteLongs);

void BM_WriteStrings(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const int count = (8 << 20) / (length + 2);
  std::vector<char> text(static_cast<std::size_t>(length), 'm');
  MemoryWriter w(static_cast<std::size_t>(count) * (length + 2));
  runWithMemcpyRatio(state, static_cast<std::size_t>(count) * (length + 2), [&] {
    w.rewind();
    for (int i = 0; i < count; ++i) {
      w.writeString(text.data(), length);
    }
    w.flush();
    benchmark::DoNotOptimize(w.data());
  });
}
BENCHMARK(BM_WriteStrings)->Arg(16)->Arg(200);

void BM_WriteBlocks(benchmark::State& state) {
  const int block = static_cast<int>(state.range(0));
  const int count = (32 << 20) / block;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(block), 3);
  MemoryWriter w(static_cast<std::size_t>(count) * block);
  std::vector<std::uint8_t> target(static_cast<std::size_t>(count) * block);
  runWithMemcpyRatio(
      state, static_cast<std::size_t>(count) * block,
      [&] {
        w.rewind();
        for (int i = 0; i < count; ++i) {
          w.writeBytes(data.data(), block);
        }
        w.flush();
        benchmark::DoNotOptimize(w.data());
      },
      [&] {
        for (int i = 0; i < count; ++i) {
          std::memcpy(target.data() + static_cast<std::size_t>(i) * block, data.data(), block);
        }
      });
}
// Through the buffer, and past it (larger than the 128 KiB buffer).
BENCHMARK(BM_WriteBlocks)->Arg(16 << 10)->Arg(1 << 20);

// Fills a stream with `count` encoded values by the given writer call.
template <typename Fill>
std::vector<std::uint8_t> encoded(std::size_t capacity, Fill fill) {
  MemoryWriter w(capacity);
  fill(w);
  w.flush();
  return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
}

void BM_ReadInts(benchmark::State& state) {
  auto bytes = encoded(kValues * 4, [](MemoryWriter& w) {
    for (int i = 0; i < kValues; ++i) {
      w.writeInt(i);
    }
  });
  runWithMemcpyRatio(state, bytes.size(), [&] {
    mervolant::ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
    std::int64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      sum += r.readInt();
    }
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_ReadInts);

void BM_ReadLongs(benchmark::State& state) {
  auto bytes = encoded(kValues * 8, [](MemoryWriter& w) {
    for (int i = 0; i < kValues; ++i) {
      w.writeLong(i);
    }
  });
  runWithMemcpyRatio(state, bytes.size(), [&] {
    mervolant::ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
    std::int64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
      sum += r.readLong();
    }
    benchmark::DoNotOptimize(sum);
  });
}
BENCHMARK(BM_ReadLongs);

void BM_ReadStrings(benchmark::State& state) {
  const int length = 16;
  const int count = 1 << 18;
  std::vector<char> text(length, 's');
  auto bytes = encoded(static_cast<std::size_t>(count) * (length + 2), [&](MemoryWriter& w) {
    for (int i = 0; i < count; ++i) {
      w.writeString(text.data(), length);
    }
  });
  runWithMemcpyRatio(state, bytes.size(), [&] {
    mervolant::ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
    for (int i = 0; i < count; ++i) {
      char* s = r.readString();
      benchmark::DoNotOptimize(s);
      std::free(s);
    }
  });
}
BENCHMARK(BM_ReadStrings);

void BM_ReadBlocks(benchmark::State& state) {
  const int block = 1 << 20;
  std::vector<std::uint8_t> bytes(32u << 20, 5);
  std::vector<std::uint8_t> into(static_cast<std::size_t>(block));
  runWithMemcpyRatio(
      state, bytes.size(),
      [&] {
        mervolant::ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
        for (std::size_t at = 0; at < bytes.size(); at += block) {
          r.readFully(into.data(), block);
          benchmark::DoNotOptimize(into.data());
        }
      },
      [&] {
        for (std::size_t at = 0; at < bytes.size(); at += block) {
          std::memcpy(into.data(), bytes.data() + at, block);
          benchmark::DoNotOptimize(into.data());
        }
      });
}
BENCHMARK(BM_ReadBlocks);

void BM_Crc32_64MiB(benchmark::State& state) {
  std::vector<std::uint8_t> data(64u << 20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 31);
  }
  runWithMemcpyRatio(state, data.size(), [&] {
    benchmark::DoNotOptimize(mervolant::computeCrc32(data.data(), data.size()));
  });
}
BENCHMARK(BM_Crc32_64MiB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
