// The texts that name running programs, on arbitrary bytes: image paths
// (lowered, cut into file, package and folder), desktop entries' Exec lines,
// Flatpak info files and the dynamic loader's command lines. None may crash; lowering is idempotent
// on its own output and always gives valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/agent/procs.h"
#include "platform/desktop_entries.h"
#include "platform/processes.h"

namespace {

bool valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    if (i + length > text.size()) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string lowered = tarnwick_agent::lowered_path(input);
  if (!valid_utf8(lowered) || tarnwick_agent::lowered_path(lowered) != lowered) {
    std::abort();
  }
  (void)tarnwick_agent::package_family_name(lowered);
  (void)tarnwick_agent::protected_system_path(lowered, "c:\\windows");
  (void)tarnwick_agent::windows_process_facts(input, "C:\\Windows", "C:\\Program Files\\Tarnwick",
                                              std::string("Signer"));
  (void)tarnwick_platform::flatpak_application_id(input);
  (void)tarnwick_platform::flatpak_host_path(input, "/app/bin/program");
  (void)tarnwick_platform::flatpak_host_path(
      "[Instance]\napp-path=/var/lib/flatpak/app/a/files\nruntime-path=/r\n", input);
  (void)tarnwick_platform::program_run_by_loader(input);
  (void)tarnwick_platform::image_path_without_deleted_mark(input);
  (void)tarnwick_platform::exec_program(input);
  return 0;
}
