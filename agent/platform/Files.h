#pragma once
#include <cstdio>
#include <string>

namespace mervolant {
namespace platform {

// Separator between the parts of a file-system path.
constexpr char kPathSeparator = '/';

// Opens (creating when missing) a file for reading and writing; a new file is
// readable and writable by the owner only. With append set, every write goes
// to the end. Returns a descriptor, or -1.
int openFileForUpdate(const char* path, bool append);

// Opens an existing file read-only. Returns a descriptor, or -1.
int openFileForReading(const char* path);

// Opens a file for writing from its start, as the agent's own files are
// opened: a new file is readable and writable by the owner only; an existing
// one is truncated and made owner-only. Refuses a symbolic link as the last
// part of the path, anything but a regular file (never blocking on a FIFO)
// and a file of another user, leaving it untouched. Returns the stream, or
// null.
std::FILE* openPrivateFileForWriting(const char* path);

// Opens an existing file read-only, refusing a symbolic link as the last part
// of the path (and never blocking on a FIFO). Returns a descriptor, or -1.
int openFileForReadingNoFollow(const char* path);

// What an open descriptor refers to.
struct OpenFileInfo {
  bool regular = false;          // a regular file (no device, FIFO, directory)
  bool ownedByThisUser = false;  // its owner is the process's effective user
  unsigned long long links = 0;  // the number of names it has
  long long size = 0;            // its length in bytes
};

// Describes the file open on the descriptor; false when it cannot be read.
bool describeOpenFile(int descriptor, OpenFileInfo* info);

// Reads up to `length` bytes; the count read, 0 at the end, -1 on an error.
long readFile(int descriptor, void* buffer, unsigned long length);

// Reads up to `length` bytes at the offset without moving the descriptor's
// position (several threads may read and write at once): the count read,
// fewer only at the end of the file; -1 on an error or a negative offset.
long readFileAt(int descriptor, void* buffer, unsigned long length, long long offset);
// Writes all `length` bytes at the offset, the same way; false on an error.
bool writeFileAt(int descriptor, const void* bytes, unsigned long length, long long offset);

// Cuts or extends the open file to `length` bytes; false on an error.
bool truncateFile(int descriptor, long long length);

// Closes a descriptor from one of the functions above.
void closeFile(int descriptor);

// True when the path names an existing directory.
bool isDirectory(const char* path);

// Creates a new, empty file with a unique name in the directory, readable and
// writable by the owner only. The name starts with the first three characters
// of the prefix. Returns the full path, or an empty string when no file could
// be created.
std::string createUniqueFile(const std::string& directory, const char* prefix);

// Creates a new directory with a unique name in the directory, accessible to
// the owner only. The name starts with the first three characters of the
// prefix. Returns the full path, or an empty string.
std::string createPrivateDirectory(const std::string& directory, const char* prefix);

// Makes `path` a directory that only the owner can use: created with mode
// 0700, or an existing real directory (no link) of this user that nobody else
// can enter. False otherwise.
bool ensureOwnerOnlyDirectory(const char* path);

// Creates a new file, readable and writable by the owner only, refusing an
// existing name and a symbolic link. Returns a descriptor, or -1 (errno set).
int createNewFile(const char* path);

// Writes all `length` bytes; false on an error.
bool writeAll(int descriptor, const void* data, unsigned long length);

// The last operating-system error code of this thread.
int lastErrorCode();

// Deletes an empty directory; false when it could not be deleted.
bool removeDirectory(const char* path);

// Deletes a file; false when it could not be deleted.
bool removeFile(const char* path);

// Replaces `to` by the file `from` in one step (both in one file system);
// false when it could not be renamed.
bool renameFile(const char* from, const char* to);

// The length of the named file in bytes, or -1 when it cannot be read.
long long fileLength(const char* path);

// 64-bit position and seek of an open standard I/O stream: the position or
// -1; false when the seek failed.
long long streamPosition(std::FILE* stream);
bool seekStream(std::FILE* stream, long long position);
// Flushes the stream, moves it to its start and cuts its file to length 0;
// false when any step failed.
bool emptyStream(std::FILE* stream);

// The current working directory, or an empty string.
std::string currentDirectory();

} // namespace platform
} // namespace mervolant
