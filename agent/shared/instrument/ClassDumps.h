#pragma once
#include <cstdint>

namespace mervolant {

// Writes class bytes into the class-dump folder (the debug file's path with
// ".classes", created owner-only on first use) as "<name><suffix>.class",
// '/' turned into '.'. Names that could leave the folder or that the file
// system cannot hold are refused; failures only go to the debug file.
void saveClassFile(const char* className, const char* suffix, const std::uint8_t* bytes, std::int32_t length);

// The file name for a class dump, or false when the name is refused.
bool classDumpFileName(const char* className, const char* suffix, char* out, std::size_t capacity);

} // namespace mervolant
