#pragma once

// The layout shared by the snapshot writer and reader: a header, a table of
// seven sections (long length, long offset, int CRC-32 each) and the seven
// sections, each opened by the magic. Lengths and CRCs cover a section's
// bytes after its magic; offsets point at the magic, counted from the first
// byte of the header.

#include <cstdint>

namespace mervolant {

class DataReader;
class DataWriter;
struct SnapshotHeaderTail;

constexpr std::uint32_t kSnapshotMagic = 0xCAFED00Du;
constexpr std::int32_t kSnapshotVersion = 57;
constexpr int kSnapshotSections = 7;
constexpr int kSectionEntrySize = 20;
constexpr int kSectionTableSize = kSnapshotSections * kSectionEntrySize;

// Slots of the section table.
enum SnapshotSlot : int {
  SLOT_CLASSES = 0,
  SLOT_ALLOCATIONS = 1,
  SLOT_HEAP_DUMP = 2,
  SLOT_CPU = 3,
  SLOT_EMPTY = 4,
  SLOT_SAMPLER = 5,
  SLOT_JAVA = 6,
};

struct SectionEntry {
  std::int64_t length = 0;
  std::int64_t offset = 0;
  std::uint32_t crc = 0;
};

// Reading failures of a snapshot.
enum SnapshotError : std::int32_t {
  SNAPSHOT_NEWER_VERSION = -1002,   // 58 to 10000
  SNAPSHOT_DAMAGED = -1003,         // not a snapshot, damaged table or section
  SNAPSHOT_OTHER_FAMILY = -1004,    // above 10001
  SNAPSHOT_TOO_OLD = -1005,         // below 11
  SNAPSHOT_UNSUPPORTED_OLD = -1006, // below 19, or a reserved byte that is not 0
};

// The header tail: eight flag bytes, int n and, when n > 0, n bytes.
void writeHeaderTail(const SnapshotHeaderTail& tail, DataWriter* writer);
// Replaces the tail's buffer. A length that the reader cannot deliver (or
// that is negative) leaves the tail without bytes and fails the reader.
void readHeaderTail(SnapshotHeaderTail* tail, DataReader* reader);

// The Java half's section when it has nothing: long 7, int 0, four bytes 0.
constexpr int kEmptyJavaSectionSize = 16;
void writeEmptyJavaSection(DataWriter* writer);

} // namespace mervolant
