/*
 * Creates a uniquely named folder under the given parent and deletes it with its contents on
 * destruction, aborting when it cannot be created.
 */
#include "platform/tests/scratch_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tarnwick_platform::testing_support {

ScratchDir::ScratchDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "twk_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarnwick_platform::testing_support
