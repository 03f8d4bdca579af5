#pragma once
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

// Closes a descriptor from one of the functions above.
void closeFile(int descriptor);

// True when the path names an existing directory.
bool isDirectory(const char* path);

// Creates a new, empty file with a unique name in the directory, readable and
// writable by the owner only. The name starts with the first three characters
// of the prefix. Returns the full path, or an empty string when no file could
// be created.
std::string createUniqueFile(const std::string& directory, const char* prefix);

// Deletes a file; false when it could not be deleted.
bool removeFile(const char* path);

// The current working directory, or an empty string.
std::string currentDirectory();

} // namespace platform
} // namespace mervolant
