#pragma once
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace mervolant {
namespace test {

// A new, empty directory under the system's temporary directory, named by
// the prefix and a random part; removed with everything in it when the
// object goes away.
class ScratchDirectory {
public:
  explicit ScratchDirectory(const std::string& prefix)
      : m_path(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(m_path);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }

  const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

} // namespace test
} // namespace mervolant
