#include "core/tests/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/crypto.h"

namespace tarnwick_core::testing {

std::string read_test_data(std::string_view name) {
  std::ifstream in(std::filesystem::path(TWK_TEST_DATA_DIR) / name, std::ios::binary);
  if (!in)
    std::abort();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<uint8_t> unhex(std::string_view hex) {
  auto bytes = crypto::hex_decode(hex);
  if (!bytes)
    std::abort();
  return *bytes;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "twk-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarnwick_core::testing
