// Helpers shared by the core's tests.
#ifndef TARNWICK_CORE_TESTS_TEST_SUPPORT_H_
#define TARNWICK_CORE_TESTS_TEST_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core::testing {

// The content of a file of tests/data.
std::string read_test_data(std::string_view name);

// Hex text to bytes; aborts the test program on bad input (fixtures only).
std::vector<uint8_t> unhex(std::string_view hex);

// A fresh directory under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick_core::testing

#endif  // TARNWICK_CORE_TESTS_TEST_SUPPORT_H_
