#pragma once

// Deciding which running programs the day lets run.
//
// The decision is a pure function of what is known about one program (its
// app ids and whether it belongs to the system or to this program's own
// install folder), the enforcing day state and the allowed app ids. The
// platform layer gathers those facts; the Windows forms of paths and app ids
// are built here as well, so that both forms share one decision.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_agent {

// The day states in which programs are closed.
enum class EnforcingState { sleep, locked, focus };

// What the decision needs to know of one running program.
struct ProcessFacts {
  std::vector<std::string> app_ids;
  // The package family name, when the program comes from a package; only
  // the messaging exception looks at it.
  std::optional<std::string> package_family;
  bool own_program = false;     // lies in the install folder
  bool system_program = false;  // belongs to the operating system
};

enum class Verdict { runs, blocked };

// The package family name of the messaging app that stays usable outside sleep.
inline constexpr std::string_view kMessagingPackageFamily =
    "5319275A.WhatsAppDesktop_cv1g1gvanyjgmk";

// Whole-text comparison ignoring ASCII case only; lengths must be equal.
bool same_app_id(std::string_view a, std::string_view b);

// The app ids that may run: the essential apps, followed in focus by the
// focus state's apps.
std::vector<std::string> allowed_app_ids(EnforcingState state,
                                         const std::vector<std::string>& essential_apps,
                                         const std::vector<std::string>& focus_apps);

Verdict classify_process(const ProcessFacts& facts, EnforcingState state,
                         const std::vector<std::string>& allowed);

// Windows forms.

// The path as UTF-8 text, invalid sequences replaced by U+FFFD, lowercased by
// the Unicode lowercase mapping.
std::string lowered_path(std::string_view path);

// The part after the last backslash, or the whole text without one.
std::string_view windows_file_name(std::string_view lowered);

// "name_publisherid" from a "...\windowsapps\name_version_arch__publisherid\..." path.
std::optional<std::string> package_family_name(std::string_view lowered);

// True for programs of the Windows folder outside its open subfolders.
bool protected_system_path(std::string_view lowered, std::string_view lowered_windows_folder);

// The facts of a program given by its Windows image path and signer name.
ProcessFacts windows_process_facts(std::string_view image_path, std::string_view windows_folder,
                                   std::string_view install_folder,
                                   const std::optional<std::string>& signer);

}  // namespace tarnwick_agent
