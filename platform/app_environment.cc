/*
 * Filters the process environment through fixed lists of names and, if anything was dropped,
 * replaces the process with a new run of the same program. is_kept_variable judges one entry,
 * kept_variables applies it to a whole environment, and run_with_kept_environment compares the
 * counts to decide whether to run anew. The second run finds nothing to drop and returns, which
 * ends the cycle.
 */
#include "platform/app_environment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "platform/system_error.h"

extern char** environ;

namespace tarnwick_platform {

namespace {

// Chooses the display and how to reach it and the session's own buses and
// folders.
constexpr std::array<std::string_view, 6> kSessionVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "HOME",
};

// Choose among the input methods and the accessibility bus that the system
// installed.
constexpr std::array<std::string_view, 3> kChoiceVariables = {
    "GTK_IM_MODULE",
    "XMODIFIERS",
    "AT_SPI_BUS_ADDRESS",
};

constexpr std::array<std::string_view, 15> kLocaleVariables = {
    "LANG",     "LANGUAGE",          "LC_ALL",         "LC_ADDRESS",   "LC_COLLATE",
    "LC_CTYPE", "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_MESSAGES",  "LC_MONETARY",
    "LC_NAME",  "LC_NUMERIC",        "LC_PAPER",       "LC_TELEPHONE", "LC_TIME",
};

template <size_t kSize>
bool listed(const std::array<std::string_view, kSize>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An entry without '=' is its own name: find gives npos, and min cuts that to the entry's size.
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

}  // namespace

bool is_kept_variable(std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return false;
  }
  const std::string_view name = entry.substr(0, equals);
  const std::string_view value = entry.substr(equals + 1);
  if (listed(kLocaleVariables, name)) {
    // LANG=en_US.UTF-8 passes, while LANG=/tmp/x is dropped for its slash.
    return value.find('/') == std::string_view::npos;
  }
  return listed(kSessionVariables, name) || listed(kChoiceVariables, name);
}

std::vector<std::string> kept_variables(const char* const* environment) {
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name is recorded before the entry is judged, so a rejected first entry also blocks later
    // ones: LANG=/tmp/x followed by LANG=C keeps neither.
    if (seen.insert(name_of(text)).second && is_kept_variable(text)) {
      kept.emplace_back(text);
    }
  }
  return kept;
}

tl::expected<void, std::string> run_with_kept_environment(char* const* argv) {
  std::vector<std::string> kept = kept_variables(environ);
  size_t entries = 0;
  while (environ[entries] != nullptr) {
    ++entries;
  }
  // Kept entries are a subset of the environment, so equal counts mean nothing was dropped.
  if (kept.size() == entries) {
    return {};
  }
  // These pointers lead into the strings of `kept`, which must stay unchanged until execve.
  std::vector<char*> environment;
  for (std::string& entry : kept) {
    environment.push_back(entry.data());
  }
  environment.push_back(nullptr);
  // By its path rather than /proc/self/exe, so that the program keeps its
  // name in the process list.
  char own[4096];
  // readlink adds no terminating NUL, so one byte is held back for it.
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
  if (length <= 0) {
    return tl::make_unexpected("cannot find the program's own file: " + system_error_text(errno));
  }
  own[length] = '\0';
  // A successful execve does not return; reaching the next line means it failed.
  execve(own, argv, environment.data());
  return tl::make_unexpected("cannot run the program anew: " + system_error_text(errno));
}

}  // namespace tarnwick_platform
