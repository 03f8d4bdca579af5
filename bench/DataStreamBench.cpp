// The stream writer and reader against plain code that does the same work:
// the same values in, the same bytes out (checked before timing), into the
// same kind of in-memory target. Both sides of a comparison run interleaved
// in one program run, with equal time-based warm-up, over several rounds; each
// comparison prints what both sides do and the min and median over the rounds
// of (stream time / plain time).
//
// Flags: --rounds=N (default 15), --warmup_seconds=S per side (default 0.3),
// --round_ms=M per side and round (default 20), --filter=TEXT (comparisons
// whose name contains TEXT).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "runtime/ByteArrayDataReader.h"
#include "runtime/Crc32.h"
#include "runtime/DataWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
using mervolant::DataWriter;

// Filled in by main before the first comparison and only read after that. An empty filter lets
// every comparison run.
struct Options {
  int rounds = 15;
  double warmupSeconds = 0.3;
  double roundMs = 20;
  std::string filter;
};

Options gOptions;

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `side` `reps` times and returns the seconds taken.
double timeReps(const std::function<void()>& side, int reps) {
  const auto start = Clock::now();
  // ClobberMemory makes the compiler assume that memory was read and changed after each call, so
  // it can't drop stores that the next repetition overwrites.
  for (int i = 0; i < reps; ++i) {
    side();
    benchmark::ClobberMemory();
  }
  return secondsOf(Clock::now() - start);
}

// Warms both sides up for the same time, alternating, and returns how many
// repetitions of each fill about one round.
std::pair<int, int> warmUp(const std::function<void()>& ours, const std::function<void()>& plain) {
  double oursTime = 0;
  double plainTime = 0;
  int oursReps = 0;
  int plainReps = 0;
  // Each side has its own time budget, checked after each single call, so a side can overshoot by
  // at most one call. Once one side has used up its time, the other goes on alone.
  while (oursTime < gOptions.warmupSeconds || plainTime < gOptions.warmupSeconds) {
    if (oursTime < gOptions.warmupSeconds) {
      oursTime += timeReps(ours, 1);
      ++oursReps;
    }
    if (plainTime < gOptions.warmupSeconds) {
      plainTime += timeReps(plain, 1);
      ++plainReps;
    }
  }
  // Turns the warm-up's mean time per call into a repetition count. With 0.3 s over 100 calls,
  // each takes 3 ms, and a 20 ms round gets 6 calls (6.67 cut off). A call longer than a round
  // would give 0, so the count is raised to 1; compare divides by it.
  auto perRound = [](double total, int reps) {
    const double each = total / reps;
    return std::max(1, static_cast<int>(gOptions.roundMs / 1000.0 / each));
  };
  return {perRound(oursTime, oursReps), perRound(plainTime, plainReps)};
}

// Takes a copy, so sorting leaves the caller's round order alone. The values must not be empty. An
// even count answers the mean of the middle two: 1, 2, 4, 9 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One comparison: `ours` against `plain`, both doing `units` units of work
// (values, strings, blocks) per call.
void compare(const char* name, const char* what, long units, const std::function<void()>& ours,
             const std::function<void()>& plain) {
  // The filter matches a piece of the name at any position, so "write_" picks the writer
  // comparisons. It is applied after the callers have built their data and checked both sides
  // against each other, so a comparison that is filtered out still does that work.
  if (!gOptions.filter.empty() && std::string(name).find(gOptions.filter) == std::string::npos) {
    return;
  }
  std::printf("%s: %s\n", name, what);
  const auto [oursReps, plainReps] = warmUp(ours, plain);
  std::vector<double> ratios;
  std::vector<double> oursNs;
  std::vector<double> plainNs;
  for (int round = 0; round < gOptions.rounds; ++round) {
    // Alternate which side goes first.
    double o;
    double p;
    if (round % 2 == 0) {
      // The two sides may have different repetition counts, so each time is divided by its own
      // count; o and p are seconds per call.
      o = timeReps(ours, oursReps) / oursReps;
      p = timeReps(plain, plainReps) / plainReps;
    } else {
      p = timeReps(plain, plainReps) / plainReps;
      o = timeReps(ours, oursReps) / oursReps;
    }
    // The ratio is taken within one round, where both sides ran right after each other, so a slow
    // drift in machine speed affects both halves. The printed median is that of these ratios,
    // which can differ from the quotient of the two median times.
    ratios.push_back(o / p);
    // Seconds per call become nanoseconds per unit: a call of 2 ms over 1048576 values is about
    // 1.9 ns each.
    oursNs.push_back(o * 1e9 / static_cast<double>(units));
    plainNs.push_back(p * 1e9 / static_cast<double>(units));
  }
  std::printf("  ratio stream/plain: min %.2f median %.2f   (ns per unit, median: stream %.3f, plain %.3f)\n",
              *std::min_element(ratios.begin(), ratios.end()), median(ratios), median(oursNs), median(plainNs));
  // Each result shows up as soon as it is known, even when stdout is a pipe or a file and would
  // otherwise be buffered.
  std::fflush(stdout);
}

// Memory that starts on a page, for every buffer, source and target of both
// sides (the writer's own buffer starts on a page too), so that no side
// gains or loses by where the allocator happened to put its bytes.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  // The standard requires an allocator to be constructible from its sibling for another element
  // type, because containers may rebind it. Declaring this constructor is also why the default one
  // has to be spelled out.
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}
  // Memory from the aligned operator new must go back through the aligned operator delete with the
  // same alignment, so allocate and deallocate both use kPage.
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kPage)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kPage); }
  // The allocator has no state, so memory from one instance can be released by another, and
  // vectors can hand over their buffers when moved.
  bool operator==(const PageAllocator&) const { return true; }
  bool operator!=(const PageAllocator&) const { return false; }
  static constexpr std::align_val_t kPage{4096};
};
using PageBytes = std::vector<std::uint8_t, PageAllocator<std::uint8_t>>;
using PageChars = std::vector<char, PageAllocator<char>>;

// The in-memory target both sides write to: it copies what it is given
// behind what it holds, into room reserved in advance.
class Target {
public:
  // The vector is created at its full size, not just reserved, so its bytes are zeroed and its
  // pages touched here and not during the first timed call.
  explicit Target(std::size_t capacity) : m_bytes(capacity) {}
  // Precondition: the bytes appended since the last rewind, this call included, must not exceed
  // the capacity. The callers pass the exact total of what one fill writes.
  void append(const void* bytes, std::size_t length) {
    std::memcpy(m_bytes.data() + m_at, bytes, length);
    m_at += length;
  }
  // Moves only the position back. The memory stays allocated and the next fill overwrites it, so
  // repetitions neither allocate nor grow.
  void rewind() { m_at = 0; }
  const std::uint8_t* data() const { return m_bytes.data(); }
  std::size_t size() const { return m_at; }
  // Copies just the part written since the last rewind; leftovers of a longer earlier fill play no
  // role in a comparison.
  std::vector<std::uint8_t> contents() const { return {m_bytes.begin(), m_bytes.begin() + static_cast<long>(m_at)}; }

private:
  PageBytes m_bytes;
  std::size_t m_at = 0;
};

// The stream side: a writer whose sink is a Target.
class TargetWriter : public DataWriter {
public:
  explicit TargetWriter(Target& target) : DataWriter(nullptr, nullptr), m_target(target) {}
  // Takes everything it is handed and reports the full length as written.
  int write(const void* bytes, int length) override {
    m_target.append(bytes, static_cast<std::size_t>(length));
    return length;
  }

private:
  Target& m_target;
};

// The plain side: its own buffer of the writer's size, handed to a Target
// whenever the next value does not fit, and at the end; blocks larger than
// the buffer go to the target directly. Each fill makes a local cursor, so
// that its position lives in a register as in hand-written code.
struct PlainTarget {
  // The buffer lives here and not in PlainCursor, so that creating a cursor for each fill costs no
  // allocation.
  explicit PlainTarget(Target& t) : target(t), buffer(DataWriter::kBufferSize) {}
  Target& target;
  PageBytes buffer;
};

// Borrows the buffer and the target of a PlainTarget, which must outlive it. There is no flush on
// destruction: whoever fills a cursor must call flush at the end, or the last bytes never reach
// the target.
class PlainCursor {
public:
  explicit PlainCursor(PlainTarget& plain) : m_target(plain.target), m_buffer(plain.buffer.data()) {}
  // Room for `size` more bytes; returns where they go.
  unsigned char* room(int size) {
    // With kBufferSize - 2 bytes pending and 4 asked for, the pending bytes go out first and the
    // value starts at the front of the buffer, so a value is never split. Size must not exceed
    // kBufferSize.
    if (m_count + size > DataWriter::kBufferSize) {
      flush();
    }
    unsigned char* at = m_buffer + m_count;
    // The bytes count as pending before the caller has stored them, so they must be filled in
    // before the next call of room, block or flush, which may hand the buffer on.
    m_count += size;
    return at;
  }
  void block(const void* bytes, int length) {
    // Three cases: a block that fits behind the pending bytes is copied there; one that fits only
    // into an empty buffer is copied after a flush; one larger than the whole buffer goes straight
    // to the target. The flush comes first in the last case too, because the pending bytes belong
    // before the block.
    if (length > DataWriter::kBufferSize - m_count) {
      flush();
      if (length > DataWriter::kBufferSize) {
        m_target.append(bytes, static_cast<std::size_t>(length));
        return;
      }
    }
    // The block fits at this point, so room does not flush again.
    std::memcpy(room(length), bytes, static_cast<std::size_t>(length));
  }
  void flush() {
    if (m_count > 0) {
      m_target.append(m_buffer, static_cast<std::size_t>(m_count));
      m_count = 0;
    }
  }

private:
  Target& m_target;
  unsigned char* m_buffer;
  int m_count = 0;
};

// The swap yields big-endian bytes on a little-endian host: 0x01020304 is stored as 01 02 03 04.
// The memcpy allows an unaligned address, which is needed because 25-byte nodes and counted
// strings put values at odd offsets.
inline void putBig32(unsigned char* at, std::uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(at, &v, 4);
}
inline void putBig16(unsigned char* at, std::uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(at, &v, 2);
}
// Answers the bits unsigned. Callers cast to the signed type of the same width before widening, so
// that FF FF FF FF counts as -1 and not as 4294967295.
inline std::uint32_t getBig32(const unsigned char* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return __builtin_bswap32(v);
}
inline std::uint64_t getBig64(const unsigned char* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return __builtin_bswap64(v);
}

// Runs a writer side and a plain side once each and stops the program when
// their bytes differ: the comparison would not be one of equal work.
void checkSameBytes(const char* name, Target& oursTarget, const std::function<void()>& ours, Target& plainTarget,
                    const std::function<void()>& plain) {
  // Each side rewinds its own target first, so after one call the targets hold exactly one fill.
  // The call also serves as a first touch of both buffers.
  ours();
  plain();
  // Comparing the vectors covers the length as well as the bytes.
  if (oursTarget.contents() != plainTarget.contents()) {
    std::fprintf(stderr, "%s: the two sides wrote different bytes (%zu, %zu)\n", name, oursTarget.size(),
                 plainTarget.size());
    std::exit(1);
  }
}

// Writer comparisons: `fill` writes the values through a DataWriter, `fillPlain`
// the same bytes through a PlainCursor.
template <typename Fill, typename FillPlain>
void compareWriter(const char* name, const char* what, long units, std::size_t capacity, Fill fill,
                   FillPlain fillPlain) {
  Target oursTarget(capacity);
  Target plainTarget(capacity);
  // One writer serves all repetitions, so each call has to end with a flush; otherwise its tail
  // would turn up at the start of the next call's output.
  TargetWriter writer(oursTarget);
  PlainTarget buffer(plainTarget);
  auto ours = [&] {
    oursTarget.rewind();
    fill(writer);
    writer.flush();
    // Makes the target's address visible to code the compiler can't see through, so the copies
    // into it have to take place.
    benchmark::DoNotOptimize(oursTarget.data());
  };
  auto plain = [&] {
    plainTarget.rewind();
    // A new cursor starts at position 0 of the same buffer on each call, and being local it can be
    // kept in registers.
    PlainCursor cursor(buffer);
    fillPlain(cursor);
    cursor.flush();
    benchmark::DoNotOptimize(plainTarget.data());
  };
  // Done before compare, so unequal output ends the program before a time for it is printed.
  checkSameBytes(name, oursTarget, ours, plainTarget, plain);
  compare(name, what, units, ours, plain);
}

// 1048576, the "1M" in the descriptions; 256K is a quarter of it.
constexpr int kValues = 1 << 20;

// A call-tree node as a tree stream writes it: its id, method id, time,
// count and a flag.
struct Node {
  // Written field by field as 8 + 4 + 8 + 4 + 1 = 25 bytes, without the struct's padding. The
  // capacities for nodes use this 25, so a change of the fields has to change it too.
  std::int64_t id;
  std::int32_t method;
  std::int64_t time;
  std::int32_t count;
  bool flag;
};

// The values depend on the index alone, so both sides and the writer and reader comparisons see
// the same nodes. Index 3 gives id 0x7F00000010C0, method 3, time 2931, count 3 and flag true.
std::vector<Node> makeNodes(int n) {
  std::vector<Node> nodes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    nodes[static_cast<std::size_t>(i)] = {0x7F0000001000LL + i * 64LL, i % 5000, i * 977LL, i % 300, i % 3 == 0};
  }
  return nodes;
}

void writerComparisons() {
  compareWriter(
      "write_ints", "stream: 1M writeInt into a buffered writer whose sink copies into memory | plain: byte-swap "
      "each int into a 128 KiB buffer, copy the full buffer into the same kind of memory",
      kValues, kValues * 4,
      [](DataWriter& w) {
        for (int i = 0; i < kValues; ++i) {
          w.writeInt(i);
        }
      },
      [](PlainCursor& b) {
        for (int i = 0; i < kValues; ++i) {
          putBig32(b.room(4), static_cast<std::uint32_t>(i));
        }
      });

  compareWriter(
      "write_longs", "stream: 1M writeLong (big-endian, high half first) into the memory sink | plain: byte-swap "
      "each long into a 128 KiB buffer, copy the full buffer into memory",
      kValues, kValues * 8,
      [](DataWriter& w) {
        for (int i = 0; i < kValues; ++i) {
          // The factor repeats the index in both 32-bit halves: 5 becomes 0x0000000500000005. Its
          // LL suffix makes the product 64 bits wide.
          w.writeLong(i * 0x100000001LL);
        }
      },
      [](PlainCursor& b) {
        for (int i = 0; i < kValues; ++i) {
          std::uint64_t v = __builtin_bswap64(static_cast<std::uint64_t>(i * 0x100000001LL));
          std::memcpy(b.room(8), &v, 8);
        }
      });

  const std::vector<Node> nodes = makeNodes(kValues / 4);
  compareWriter(
      "write_nodes", "stream: 256K nodes as writeRawLong id, writeInt, writeLong, writeInt, writeBoolean | plain: "
      "the same 25 bytes per node stored into a 128 KiB buffer, copied into memory when full",
      static_cast<long>(nodes.size()), nodes.size() * 25,
      [&](DataWriter& w) {
        for (const Node& n : nodes) {
          w.writeRawLong(n.id);
          w.writeInt(n.method);
          w.writeLong(n.time);
          w.writeInt(n.count);
          w.writeBoolean(n.flag);
        }
      },
      [&](PlainCursor& b) {
        for (const Node& n : nodes) {
          // The id is copied in host byte order to match writeRawLong, while the other numbers are
          // swapped to big-endian. Swapping it here would fail the byte check.
          std::memcpy(b.room(8), &n.id, 8);
          putBig32(b.room(4), static_cast<std::uint32_t>(n.method));
          std::uint64_t t = __builtin_bswap64(static_cast<std::uint64_t>(n.time));
          std::memcpy(b.room(8), &t, 8);
          putBig32(b.room(4), static_cast<std::uint32_t>(n.count));
          *b.room(1) = n.flag ? 1 : 0;
        }
      });

  for (int length : {16, 200}) {
    // Keeps the output near 8 MiB for both lengths, the 2 being the count in front of each string:
    // 466033 strings of 16 bytes or 41527 of 200.
    const int count = (8 << 20) / (length + 2);
    PageChars text(static_cast<std::size_t>(length), 'm');
    const std::string name = "write_strings_" + std::to_string(length);
    const std::string what = "stream: " + std::to_string(count) + " writeString of " + std::to_string(length) +
                             " bytes | plain: big-endian 16-bit count and the bytes copied into a 128 KiB buffer, "
                             "copied into memory when full";
    compareWriter(
        name.c_str(), what.c_str(), count, static_cast<std::size_t>(count) * (length + 2),
        [&](DataWriter& w) {
          for (int i = 0; i < count; ++i) {
            w.writeString(text.data(), length);
          }
        },
        [&](PlainCursor& b) {
          for (int i = 0; i < count; ++i) {
            // The count has 16 bits, so lengths used here must stay below 65536.
            putBig16(b.room(2), static_cast<std::uint16_t>(length));
            b.block(text.data(), length);
          }
        });
  }

  // The sizes take different paths on the plain side: 16 KiB blocks are gathered in the buffer, 1
  // MiB blocks exceed it and go directly to the target. Both write 32 MiB in all, as 2048 or 32
  // blocks.
  for (int block : {16 << 10, 1 << 20}) {
    const int count = (32 << 20) / block;
    PageBytes data(static_cast<std::size_t>(block), 3);
    const std::string name = "write_blocks_" + std::to_string(block >> 10) + "k";
    const std::string what = "stream: " + std::to_string(count) + " writeBytes of " + std::to_string(block) +
                             " bytes | plain: the blocks copied into a 128 KiB buffer (larger ones straight to "
                             "memory), copied into memory when full";
    compareWriter(
        name.c_str(), what.c_str(), count, static_cast<std::size_t>(count) * block,
        [&](DataWriter& w) {
          for (int i = 0; i < count; ++i) {
            w.writeBytes(data.data(), block);
          }
        },
        [&](PlainCursor& b) {
          for (int i = 0; i < count; ++i) {
            b.block(data.data(), block);
          }
        });
  }
}

// The encoded bytes of whatever `fill` writes.
template <typename Fill>
PageBytes encoded(std::size_t capacity, Fill fill) {
  Target target(capacity);
  TargetWriter w(target);
  fill(w);
  // Without this the tail still in the writer's buffer would be missing from the copy taken next.
  w.flush();
  return PageBytes(target.data(), target.data() + target.size());
}

// Reader comparisons: both sides fold what they read into a result, which
// must agree before timing.
template <typename Ours, typename Plain>
void compareReader(const char* name, const char* what, long units, Ours ours, Plain plain) {
  // Both sides must start from the beginning of their input on each call, since they run once here
  // and then many times in compare.
  if (ours() != plain()) {
    std::fprintf(stderr, "%s: the two sides read different values\n", name);
    std::exit(1);
  }
  // The results are passed to DoNotOptimize because a sum that nobody uses would let the compiler
  // drop the reads behind it.
  compare(
      name, what, units, [&] { benchmark::DoNotOptimize(ours()); }, [&] { benchmark::DoNotOptimize(plain()); });
}

void readerComparisons() {
  const auto ints = encoded(kValues * 4, [](DataWriter& w) {
    for (int i = 0; i < kValues; ++i) {
      w.writeInt(i * 7);
    }
  });
  compareReader(
      "read_ints", "stream: 1M readInt from a byte-array reader with a limit, summed | plain: load and byte-swap "
      "each int after a bounds check, summed",
      kValues,
      [&] {
        // Reading uses up the reader, so each call makes a new one. The sum needs 64 bits: it
        // comes to about 3.8 * 10^12.
        mervolant::ByteArrayDataReader r(ints.data(), static_cast<int>(ints.size()));
        std::int64_t sum = 0;
        for (int i = 0; i < kValues; ++i) {
          sum += r.readInt();
        }
        return sum;
      },
      [&] {
        const unsigned char* p = ints.data();
        const unsigned char* end = p + ints.size();
        std::int64_t sum = 0;
        // The check compares the bytes left instead of forming p + 4, so no pointer beyond the end
        // is ever made.
        for (int i = 0; i < kValues && end - p >= 4; ++i, p += 4) {
          sum += static_cast<std::int32_t>(getBig32(p));
        }
        return sum;
      });

  const auto longs = encoded(kValues * 8, [](DataWriter& w) {
    for (int i = 0; i < kValues; ++i) {
      w.writeLong(i * 0x10000001LL);
    }
  });
  compareReader(
      "read_longs", "stream: 1M readLong from a byte-array reader with a limit, summed | plain: load and byte-swap "
      "each long after a bounds check, summed",
      kValues,
      [&] {
        mervolant::ByteArrayDataReader r(longs.data(), static_cast<int>(longs.size()));
        std::int64_t sum = 0;
        for (int i = 0; i < kValues; ++i) {
          sum += r.readLong();
        }
        return sum;
      },
      [&] {
        const unsigned char* p = longs.data();
        const unsigned char* end = p + longs.size();
        std::int64_t sum = 0;
        for (int i = 0; i < kValues && end - p >= 8; ++i, p += 8) {
          sum += static_cast<std::int64_t>(getBig64(p));
        }
        return sum;
      });

  const std::vector<Node> nodes = makeNodes(kValues / 4);
  const auto nodeBytes = encoded(nodes.size() * 25, [&](DataWriter& w) {
    for (const Node& n : nodes) {
      w.writeRawLong(n.id);
      w.writeInt(n.method);
      w.writeLong(n.time);
      w.writeInt(n.count);
      w.writeBoolean(n.flag);
    }
  });
  compareReader(
      "read_nodes", "stream: 256K nodes as readRawLong, readInt, readLong, readInt, readBoolean, folded | plain: "
      "one bounds check per field, load and byte-swap, folded alike",
      static_cast<long>(nodes.size()),
      [&] {
        mervolant::ByteArrayDataReader r(nodeBytes.data(), static_cast<int>(nodeBytes.size()));
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          // The fields have no tags in the bytes, so they must be read in the order and widths in
          // which they were written above.
          sum += r.readRawLong();
          sum += r.readInt();
          sum += r.readLong();
          sum += r.readInt();
          sum += r.readBoolean() ? 1 : 0;
        }
        return sum;
      },
      [&] {
        const unsigned char* p = nodeBytes.data();
        const unsigned char* end = p + nodeBytes.size();
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          // On the plain side a field with too few bytes left counts as 0 and p stays put. The
          // data holds exactly 25 bytes per node, so the checks pass each time and add just their
          // cost.
          std::int64_t id = 0;
          if (end - p >= 8) {
            std::memcpy(&id, p, 8);
            p += 8;
          }
          sum += id;
          if (end - p >= 4) {
            sum += static_cast<std::int32_t>(getBig32(p));
            p += 4;
          }
          if (end - p >= 8) {
            sum += static_cast<std::int64_t>(getBig64(p));
            p += 8;
          }
          if (end - p >= 4) {
            sum += static_cast<std::int32_t>(getBig32(p));
            p += 4;
          }
          if (end - p >= 1) {
            sum += *p++ != 0 ? 1 : 0;
          }
        }
        return sum;
      });

  const int length = 16;
  const int count = 1 << 18;
  PageChars text(length, 's');
  const auto strings = encoded(static_cast<std::size_t>(count) * (length + 2), [&](DataWriter& w) {
    for (int i = 0; i < count; ++i) {
      w.writeString(text.data(), length);
    }
  });
  compareReader(
      "read_strings", "stream: 256K readString of 16 bytes (malloc'd copy, then free) | plain: bounds-checked "
      "16-bit count, malloc of count+1, copy, terminate, free",
      count,
      [&] {
        mervolant::ByteArrayDataReader r(strings.data(), static_cast<int>(strings.size()));
        std::int64_t sum = 0;
        for (int i = 0; i < count; ++i) {
          // The string is a malloc'd copy that belongs to the caller, hence the free in each turn.
          // Adding its first character ties the result to the copied bytes.
          char* s = r.readString();
          sum += s[0];
          std::free(s);
        }
        return sum;
      },
      [&] {
        const unsigned char* p = strings.data();
        const unsigned char* end = p + strings.size();
        std::int64_t sum = 0;
        for (int i = 0; i < count; ++i) {
          int n = 0;
          if (end - p >= 2) {
            // Big-endian count: 00 10 gives 16.
            n = (p[0] << 8) | p[1];
            p += 2;
          }
          // A count that reaches past the end is treated as an empty string, so the copy below
          // stays within the input.
          if (end - p < n) {
            n = 0;
          }
          // The extra byte holds the terminator and makes s[0] readable even when n is 0.
          char* s = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
          std::memcpy(s, p, static_cast<std::size_t>(n));
          s[n] = '\0';
          p += n;
          sum += s[0];
          std::free(s);
        }
        return sum;
      });

  const int block = 1 << 20;
  // The size is a whole multiple of the block, 32 * 1 MiB, so the loops below end exactly at its
  // end.
  PageBytes blocks(32u << 20, 5);
  PageBytes into(static_cast<std::size_t>(block));
  compareReader(
      "read_blocks", "stream: 32 readFully of 1 MiB from a byte-array reader | plain: 32 memcpy of 1 MiB", 32,
      [&] {
        mervolant::ByteArrayDataReader r(blocks.data(), static_cast<int>(blocks.size()));
        for (std::size_t at = 0; at < blocks.size(); at += block) {
          r.readFully(into.data(), block);
          // Each block overwrites the one before, so without this the compiler could keep just the
          // last copy.
          benchmark::DoNotOptimize(into.data());
        }
        return static_cast<int>(into[0]);
      },
      [&] {
        for (std::size_t at = 0; at < blocks.size(); at += block) {
          std::memcpy(into.data(), blocks.data() + at, block);
          benchmark::DoNotOptimize(into.data());
        }
        return static_cast<int>(into[0]);
      });

  PageBytes data(16u << 20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // As 31 is odd, the low byte runs through all 256 values before it repeats; index 9 gives 279,
    // stored as 23.
    data[i] = static_cast<std::uint8_t>(i * 31);
  }
  compareReader(
      "crc32", "stream: computeCrc32 of 16 MiB | plain: zlib crc32_z of the same 16 MiB", 1,
      [&] { return mervolant::computeCrc32(data.data(), data.size()); },
      [&] { return static_cast<std::uint32_t>(crc32_z(0, data.data(), data.size())); });
}

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Answers the text behind the flag, or null when the argument does not start with it:
    // "--rounds=5" gives "5". The result points into argv, so it stays valid after arg is gone.
    auto value = [&](const char* flag) -> const char* {
      const std::size_t n = std::strlen(flag);
      return arg.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--rounds=")) {
      // atoi answers 0 for text that is no number. At least one round is needed, because compare
      // takes the minimum and median of the rounds.
      gOptions.rounds = std::max(1, std::atoi(v));
    } else if (const char* w = value("--warmup_seconds=")) {
      gOptions.warmupSeconds = std::atof(w);
    } else if (const char* m = value("--round_ms=")) {
      gOptions.roundMs = std::max(1.0, std::atof(m));
    } else if (const char* f = value("--filter=")) {
      gOptions.filter = f;
    } else {
      // An unknown argument ends the program before anything is measured.
      std::fprintf(stderr, "usage: %s [--rounds=N] [--warmup_seconds=S] [--round_ms=M] [--filter=TEXT]\n", argv[0]);
      return 2;
    }
  }
  writerComparisons();
  readerComparisons();
  return 0;
}
