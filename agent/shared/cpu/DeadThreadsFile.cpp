/*
 * Stores the trees of threads in a temporary file and restores them on demand. A record is first
 * serialized in memory, then written in one call at _end; the offset returned is what a later read
 * expects in _deadFileOffset. Reads use a block reader with its own position and leave _end alone.
 * Before a successful create and after close, append returns -1 and read returns false.
 */
#include "cpu/DeadThreadsFile.h"

#include <algorithm>
#include <cstring>

#include "cpu/ThreadData.h"
#include "platform/Files.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/DataReader.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace {

// Reads a descriptor from an offset in blocks, with positioned reads.
class PositionedFileReader : public DataReader {
 public:
  static constexpr int kBlockSize = 8192;

  PositionedFileReader(int descriptor, std::int64_t offset) : _descriptor(descriptor), _offset(offset) {
    setWindow(_block, _block);
  }

  // Refills the window only when it is used up and hands out no more than it holds, so a call may
  // return less than asked: with 100 bytes left, a request for 300 gets 100, and the next call
  // loads a new block. End of file counts as a failure, just like a read error.
  int read(void* bytes, int length) override {
    if (length <= 0) return 0;
    if (windowNext() >= windowEnd()) {
      if (isFailed()) return 0;
      long n = platform::readFileAt(_descriptor, _block, kBlockSize, _offset);
      if (n <= 0) {
        setFailed();
        return 0;
      }
      _offset += n;
      setWindow(_block, _block + n);
    }
    int n = std::min(static_cast<int>(windowEnd() - windowNext()), length);
    std::memcpy(bytes, windowNext(), static_cast<std::size_t>(n));
    advanceWindow(n);
    return n;
  }
  int available() override { return 0; }

 private:
  int _descriptor;
  std::int64_t _offset;
  unsigned char _block[kBlockSize];
};

} // namespace

DeadThreadsFile::~DeadThreadsFile() { close(); }

bool DeadThreadsFile::create(const std::string& directory) {
  _path = createTempFile("mdc", directory, true);
  if (_path.empty()) {
    MessageUtil::printMessage("Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
    return false;
  }
  _descriptor = platform::openFileForUpdate(_path.c_str(), false);
  if (_descriptor < 0) {
    MessageUtil::printMessage("Could not create temp file %s. Please check your TMP and TMPDIR environment variables.",
                              _path.c_str());
    platform::removeFile(_path.c_str());
    _path.clear();
    return false;
  }
  _end = 0;
  return true;
}

std::int64_t DeadThreadsFile::append(const ThreadData* data) {
  if (_descriptor < 0) return -1;
  CharVectorDataWriter record(nullptr, nullptr);
  writeDeadThreadData(data, record);
  record.flush();
  if (record.isFailed()) return -1;
  const std::vector<char>& bytes = record.getBytes();
  // _end advances only after a successful write, so the next append reuses the place of a failed
  // one. With _end at 500, a record of 120 bytes gets offset 500 and _end becomes 620.
  if (!platform::writeFileAt(_descriptor, bytes.data(), bytes.size(), _end)) return -1;
  std::int64_t offset = _end;
  _end += static_cast<std::int64_t>(bytes.size());
  return offset;
}

bool DeadThreadsFile::read(ThreadData* data) {
  // Comes before the checks so that the early return also leaves the record with a fresh root.
  renewCpuRoot(data);
  if (_descriptor < 0 || data->_deadFileOffset < 0 || data->_deadFileOffset >= _end) {
    MessageUtil::printMessage("ERROR: could not seek dead threads temp file");
    return false;
  }
  PositionedFileReader reader(_descriptor, data->_deadFileOffset);
  readDeadThreadTrees(data, reader);
  if (reader.isFailed()) {
    // A partial tree is no tree.
    renewCpuRoot(data);
    return false;
  }
  return true;
}

void DeadThreadsFile::close() {
  // Lets the destructor run after an explicit close without closing the descriptor twice.
  if (_descriptor < 0) return;
  platform::closeFile(_descriptor);
  _descriptor = -1;
  platform::removeFile(_path.c_str());
  _path.clear();
  _end = 0;
}

} // namespace mervolant
