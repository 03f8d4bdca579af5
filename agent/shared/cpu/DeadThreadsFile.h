#pragma once

// The temporary file into which the trees of ended threads are moved. Records
// are appended at a tracked end and read back at their offsets with
// positioned reads and writes, so a read never disturbs an append. The
// caller holds DEAD_THREADS_LOCK for every operation; close clears the
// handle, and every later use finds the file closed.

#include <cstdint>
#include <string>

namespace mervolant {

class ThreadData;

class DeadThreadsFile {
 public:
  DeadThreadsFile() = default;
  ~DeadThreadsFile();
  DeadThreadsFile(const DeadThreadsFile&) = delete;
  DeadThreadsFile& operator=(const DeadThreadsFile&) = delete;

  // Creates the file ("mdc…") in the directory. A file that cannot be
  // created is reported on the console; the agent then goes without it
  // (ended threads keep their trees in memory). False then.
  bool create(const std::string& directory);
  bool isOpen() const { return _descriptor >= 0; }
  const std::string& path() const { return _path; }

  // Appends the record's trees; returns the record's offset, or -1 when
  // nothing could be written (the file is closed or the write failed: the
  // record keeps its trees).
  std::int64_t append(const ThreadData* data);
  // Reads the record at data->_deadFileOffset into fresh roots of the
  // record. False, with an empty CPU tree, when there is no offset, the file
  // is closed or the record cannot be read whole.
  bool read(ThreadData* data);

  // Closes and deletes the file.
  void close();

 private:
  int _descriptor = -1;
  std::string _path;
  std::int64_t _end = 0;
};

} // namespace mervolant
