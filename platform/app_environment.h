#pragma once

// The environment the app runs with: the one list that the app starts from
// and that the agent requires of its client.
//
// Many variables make a program load code of the user's choice or open a
// door into it: the dynamic loader's (LD_PRELOAD), GTK's and GIO's module
// lists, WebKit's inspector servers, and more that nobody has listed yet. So
// the list says what is kept, not what is dropped: what a desktop session
// needs (display, X authority, session bus, runtime folder, home, locale)
// and what only chooses among parts the system installed (the input method,
// the accessibility bus). No kept variable names a file or folder of code.
//
//   int main(int argc, char** argv) {
//     if (auto started = run_with_kept_environment(argv); !started) { ...fail... }
//     ...  // from here on the environment holds only kept variables
//
// The app starts anew with the kept variables before anything reads its
// environment, so that /proc/<pid>/environ, which the agent reads, shows only
// those: a variable dropped later in the process would still show there.

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

// Whether the environment entry `entry` ("NAME=value") is one the app
// keeps. A locale variable is kept only when it names a locale, not a path:
// a locale read from a file of the user's is data that the C library trusts.
bool is_kept_variable(std::string_view entry);

// The entries of the null-ended `environment` that the app keeps, each name
// once: its first entry, the one the C library reads.
std::vector<std::string> kept_variables(const char* const* environment);

// Runs this program's own file anew with `argv` and only the kept variables,
// unless the environment holds nothing else already; then it returns. Fails
// with the system's text when the program could not be run anew.
tl::expected<void, std::string> run_with_kept_environment(char* const* argv);

}  // namespace tarnwick_platform
