#pragma once

// Reading a snapshot container back (in the front end's copy of the
// library): the header with its version gates, the section table, the CRC
// of every section and the sections of the parts that were asked for.

#include <cstdint>
#include <string>

namespace mervolant {

class DataReader;
class GzFileDataReader;

// The parts a front end asks for (SnapshotPartsMask); the classes are
// always read, the heap dump when any of 2, 4 and 8 is set.
enum SnapshotParts : std::int32_t {
  PARTS_CPU = 2,
  PARTS_PROBE_DATA = 4,  // files before version 27
  PARTS_ALLOCATIONS = 8,
  PARTS_SAMPLER = 16,
};

// Reads the magic and then `length` bytes in chunks, comparing their CRC-32
// with `crc`. A reader that fails before the end answers false.
bool checkSectionCrc(DataReader* reader, std::int64_t length, std::uint32_t crc);

// Copies the next `length` bytes of the reader into a new temporary file
// (prefix "mfd") whose path goes into `pathSlot`. A file that cannot be
// made or written, or a reader that ends before `length` bytes, leaves no
// file and an empty slot.
void copySectionToTempFile(DataReader* reader, std::string* pathSlot, std::int64_t length, std::int32_t version);

} // namespace mervolant
