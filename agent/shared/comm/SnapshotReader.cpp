#include "comm/SnapshotReader.h"

#include "heap/HeapProfilingSession.h"
#include "heap/Heapdump.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "comm/SnapshotFormat.h"
#include "core/ClassProfilingSession.h"
#include "core/SamplerSession.h"
#include "core/ProfilingSession.h"
#include "platform/Files.h"
#include "runtime/Crc32.h"
#include "runtime/DataReader.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace {

constexpr int kCrcChunk = 20480;
constexpr int kCopyChunk = 40960;

// Replaces an owned string of the session by one read from the stream.
void readSessionString(DataReader* reader, char*& field) {
  char* text = reader->readString();
  std::free(field);
  field = text;
}

// Moves to a section and checks its magic; false answers the damage code.
// With `magicDespiteSeek` a failed seek still goes on to the magic.
bool enterSection(GzFileDataReader* reader, int slot, const SectionEntry& entry, bool magicDespiteSeek) {
  if (!reader->seek(entry.offset)) {
    MessageUtil::printMessage("could not seek begin of section %d", slot);
    if (!magicDespiteSeek) return false;
  }
  if (static_cast<std::uint32_t>(reader->readInt()) != kSnapshotMagic) {
    MessageUtil::printMessage("could not read magic number in section %d", slot);
    return false;
  }
  return true;
}

} // namespace

bool checkSectionCrc(DataReader* reader, std::int64_t length, std::uint32_t crc) {
  if (static_cast<std::uint32_t>(reader->readInt()) != kSnapshotMagic) {
    MessageUtil::printMessage("magic number error");
    return false;
  }
  if (length < 0) {
    MessageUtil::printMessage("data reader error");
    return false;
  }
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kCrcChunk]);
  std::uint32_t reg = kCrc32Start;
  for (std::int64_t done = 0; done < length;) {
    std::int64_t left = length - done;
    int want = left < kCrcChunk ? static_cast<int>(left) : kCrcChunk;
    if (reader->readFully(chunk.get(), want) != want || reader->isFailed()) {
      MessageUtil::printMessage("data reader error");
      return false;
    }
    reg = updateCrc32(reg, chunk.get(), static_cast<std::size_t>(want));
    done += want;
  }
  std::uint32_t computed = ~reg;
  if (computed == crc) return true;
  MessageUtil::printMessage("crc error: %p, %p ", reinterpret_cast<void*>(static_cast<std::uintptr_t>(computed)),
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(crc)));
  return false;
}

void copySectionToTempFile(DataReader* reader, std::string* pathSlot, std::int64_t length, std::int32_t version) {
  if (length <= 0) return;
  std::string path = createTempFile("mfd", getTempDir(), false);
  if (path.empty()) {
    MessageUtil::printMessage("ERROR: Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
    return;
  }
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) {
    MessageUtil::printMessage("Could not open tmp file %s.", path.c_str());
    platform::removeFile(path.c_str());
    return;
  }
  bool ok = true;
  if (version < 19) {
    std::int32_t idSize = reader->getIdSize();
    unsigned char bytes[4] = {static_cast<unsigned char>(idSize >> 24), static_cast<unsigned char>(idSize >> 16),
                              static_cast<unsigned char>(idSize >> 8), static_cast<unsigned char>(idSize)};
    ok = std::fwrite(bytes, 1, 4, file) == 4;
  }
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kCopyChunk]);
  for (std::int64_t done = 0; ok && done < length;) {
    std::int64_t left = length - done;
    int want = left < kCopyChunk ? static_cast<int>(left) : kCopyChunk;
    int n = reader->readFully(chunk.get(), want);
    if (n > 0 && std::fwrite(chunk.get(), 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n)) {
      MessageUtil::printMessage("Could not write tmp file %s.", path.c_str());
      ok = false;
    } else if (n != want) {
      // The snapshot ends inside the section: a short copy would pass for
      // the whole.
      MessageUtil::printMessage("could not read section of %lld bytes", static_cast<long long>(length));
      ok = false;
    }
    done += n;
  }
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    platform::removeFile(path.c_str());
    return;
  }
  *pathSlot = path;
}

std::int32_t ProfilingSession::readHeader(DataReader* reader) {
  DataReader& r = *reader;
  std::int32_t magic = r.readInt();
  if (static_cast<std::uint32_t>(magic) != kSnapshotMagic) {
    MessageUtil::printMessage("No Mervolant snapshot %d", magic);
    return SNAPSHOT_DAMAGED;
  }
  std::int32_t version = r.readInt();
  if (r.isFailed()) return SNAPSHOT_DAMAGED;
  _version = version;
  if (version < 11) return SNAPSHOT_TOO_OLD;
  if (version < 19) return SNAPSHOT_UNSUPPORTED_OLD;
  if (version > 10001) return SNAPSHOT_OTHER_FAMILY;
  if (version == 10001) {
    readSessionString(reader, _vmName);
    readSessionString(reader, _versionString);
    _startTime.store(r.readLong());
    _snapshotClock = r.readLong();
    _idSize = r.readInt();
    _snapshotWallClockTime = 0;
    _wallClockStart.store(0);
    _instanceId = 0;
    _headerFlag = false;
    _fullJvmti11 = true;
    _jvmti11 = false;
    _allocTreeRecordingType = 1;
    _allUrls = true;
    _cpuMode = 3;
    _exceptionalCap = 5;
    _exceptionalTimeType = 1;
  } else {
    if (version > kSnapshotVersion) return SNAPSHOT_NEWER_VERSION;
    if (r.readByte() != 0) return SNAPSHOT_UNSUPPORTED_OLD;
    _fullJvmti11 = r.readBoolean();
    _jvmti11 = version >= 31 ? r.readBoolean() : _fullJvmti11;
    readSessionString(reader, _vmName);
    readSessionString(reader, _versionString);
    _reserved = version >= 38 ? r.readInt() : 0;
    _allocTreeRecordingType = r.readInt();
    _snapshotClock = r.readLong();
    _idSize = r.readInt();
    _headerFlag = version >= 56 ? r.readBoolean() : false;
    _startTime.store(r.readLong());
    _allUrls = r.readBoolean();
    _cpuMode = r.readInt();
    if (version >= 23) {
      _exceptionalCap = r.readInt();
      _exceptionalTimeType = r.readInt();
    }
    _arrayAllocRecording = version >= 25 ? r.readBoolean() : true;
    _attachedWithClassSharing = version >= 49 ? r.readBoolean() : false;
    if (version >= 26) {
      _snapshotWallClockTime = r.readLong();
      _wallClockStart.store(r.readLong());
    } else {
      _snapshotWallClockTime = 0;
      _wallClockStart.store(0);
    }
    if (version >= 36) _instanceId = r.readLong();
    _threadResolvedCallSites = version >= 53 ? r.readBoolean() : true;
    if (version >= 54) readHeaderTail(&_headerTail, reader);
  }
  // A failed header, or an id width this build cannot map, is damage.
  r.setIdSize(_idSize);
  if (r.isFailed()) return SNAPSHOT_DAMAGED;
  return version;
}

std::int32_t ProfilingSession::readSnapshot(GzFileDataReader* reader, JNIEnv* env, jobject transformer,
                                            std::int32_t mask, std::string* probeDataPath) {
  GzFileDataReader& r = *reader;
  std::int32_t version = readHeader(reader);
  if (version < 1) return version;

  SectionEntry entries[kSnapshotSections];
  for (SectionEntry& e : entries) {
    e.length = r.readLong();
    e.offset = version >= 36 ? r.readLong() : 0;
    e.crc = static_cast<std::uint32_t>(r.readInt());
  }
  if (r.isFailed()) return SNAPSHOT_DAMAGED;

  bool damaged[kSnapshotSections] = {};
  for (int i = 0; i < kSnapshotSections; ++i) {
    std::int64_t position = r.getPosition();
    int slot = i;
    if (version < 36) {
      entries[slot].offset = position;
    } else {
      slot = -1;
      for (int s = 0; s < kSnapshotSections; ++s) {
        if (entries[s].offset == position) {
          slot = s;
          break;
        }
      }
      if (slot < 0) {
        MessageUtil::printMessage("did not find section");
        return SNAPSHOT_DAMAGED;
      }
    }
    if (checkSectionCrc(reader, entries[slot].length, entries[slot].crc)) continue;
    MessageUtil::printMessage("could not read section %d (length %lld)", slot,
                              static_cast<long long>(entries[slot].length));
    if (slot == SLOT_CLASSES || slot == SLOT_JAVA || entries[slot].length < 0) return SNAPSHOT_DAMAGED;
    damaged[slot] = true;
    // Offset and length come from the file: an end beyond the range of a
    // long is damage, not an overflow.
    std::int64_t end = 0;
    if (entries[slot].offset < 0 || __builtin_add_overflow(entries[slot].offset, entries[slot].length, &end) ||
        __builtin_add_overflow(end, std::int64_t{4}, &end) ||
        r.isFailed() || !r.seek(end)) {
      MessageUtil::printMessage("could not seek end of section: %lld", static_cast<long long>(end));
      return SNAPSHOT_DAMAGED;
    }
  }

  // The classes come first: the other sections refer to their records.
  if (!r.seek(entries[SLOT_CLASSES].offset)) MessageUtil::printMessage("could not seek begin of section 0");
  if (static_cast<std::uint32_t>(r.readInt()) != kSnapshotMagic) {
    MessageUtil::printMessage("could not read magic number in section 0");
    return SNAPSHOT_DAMAGED;
  }
  if (_classSession != nullptr) _classSession->readSnapshotSection(reader, env, transformer, version);

  // Each section the parts ask for is entered (position and magic checked)
  // and handed to its part's reader.
  auto read = [&](int slot, bool magicDespiteSeek) { return damaged[slot] || enterSection(reader, slot, entries[slot], magicDespiteSeek); };
  // The heap-dump tree first: the live-object records of the allocation
  // section name its nodes.
  auto readHeapDump = [&](int slot, bool magicDespiteSeek) {
    if (!read(slot, magicDespiteSeek)) return false;
    if (!damaged[slot] && _heapdump != nullptr) _heapdump->readSnapshotSection(reader, version);
    return true;
  };
  auto readAllocations = [&](int slot) {
    if (!read(slot, false)) return false;
    if (!damaged[slot] && _heapSession != nullptr) _heapSession->readSnapshotSection(reader, version);
    return true;
  };
  const bool heapDump = (mask & (PARTS_CPU | PARTS_PROBE_DATA | PARTS_ALLOCATIONS)) != 0;
  if (version == 10001) {
    if ((mask & PARTS_CPU) != 0 && !damaged[SLOT_ALLOCATIONS]) {
      if (!read(SLOT_ALLOCATIONS, true)) return SNAPSHOT_DAMAGED;
      readCpuSection(reader, version, false, env);
    }
  } else {
    if (version < 27) {
      if (heapDump && !readHeapDump(SLOT_ALLOCATIONS, false)) return SNAPSHOT_DAMAGED;
      if ((mask & PARTS_CPU) != 0 && !damaged[SLOT_HEAP_DUMP]) {
        if (!read(SLOT_HEAP_DUMP, false)) return SNAPSHOT_DAMAGED;
        readCpuSection(reader, version, false, env);
      }
      if ((mask & PARTS_PROBE_DATA) != 0 && !damaged[SLOT_CPU]) {
        if (!read(SLOT_CPU, false)) return SNAPSHOT_DAMAGED;
        copySectionToTempFile(reader, probeDataPath, entries[SLOT_CPU].length, version);
      }
      if ((mask & PARTS_ALLOCATIONS) != 0 && !readAllocations(SLOT_EMPTY)) return SNAPSHOT_DAMAGED;
    } else {
      if (heapDump && !readHeapDump(SLOT_HEAP_DUMP, true)) return SNAPSHOT_DAMAGED;
      if ((mask & PARTS_ALLOCATIONS) != 0 && !readAllocations(SLOT_ALLOCATIONS)) return SNAPSHOT_DAMAGED;
      if (((mask & PARTS_CPU) != 0 || version >= 36) && !damaged[SLOT_CPU]) {
        if (!read(SLOT_CPU, false)) return SNAPSHOT_DAMAGED;
        readCpuSection(reader, version, (mask & PARTS_CPU) == 0, env);
      }
      if ((mask & PARTS_PROBE_DATA) != 0 && !damaged[SLOT_EMPTY]) {
        if (!read(SLOT_EMPTY, false)) return SNAPSHOT_DAMAGED;
        copySectionToTempFile(reader, probeDataPath, entries[SLOT_EMPTY].length, version);
      }
    }
    if ((mask & PARTS_SAMPLER) != 0 && !damaged[SLOT_SAMPLER]) {
      if (!read(SLOT_SAMPLER, false)) return SNAPSHOT_DAMAGED;
      SamplerSession* sampler = _samplerSession.load(std::memory_order_acquire);
      if (sampler != nullptr) sampler->read(reader, version);
    }
  }

  // The Java half's section stays for the front end (command 33).
  if (!enterSection(reader, SLOT_JAVA, entries[SLOT_JAVA], false)) return SNAPSHOT_DAMAGED;
  r.resolveIdRefs();
  // A record that names one the file does not hold (or one of another kind)
  // is damage: its reference was left empty.
  if (r.unresolvedIdRefs() > 0) {
    MessageUtil::printMessage("The snapshot refers to %d records it does not contain.",
                              static_cast<int>(r.unresolvedIdRefs()));
    return SNAPSHOT_DAMAGED;
  }
  return version;
}

} // namespace mervolant
