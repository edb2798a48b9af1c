#include "desktop/agent/signer.h"

#include "platform/file_owner.h"

namespace tarnwick_agent {

std::optional<std::string> signer_display_name(const std::filesystem::path& path) {
  if (tarnwick_platform::only_root_can_change(path)) {
    return kOwnSigner;
  }
  return std::nullopt;
}

}  // namespace tarnwick_agent
