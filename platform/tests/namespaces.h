#pragma once

// Runs a piece of a test in a child process inside new Linux namespaces, so
// that it may change networking (nft, addresses, resolver settings) or mount
// over system folders without touching the machine's own. The child reports
// what it saw as text; the test compares that text in the parent.

#include <filesystem>
#include <functional>
#include <string>

namespace tarnwick_platform::testing_support {

// What the child saw, or why it could not run.
struct NamespaceRun {
  bool ran = false;    // false: the namespaces could not be made (the test skips)
  std::string report;  // the body's text, or the reason it could not run
};

// Forks; the child leaves the parent's namespaces for new ones of `flags`
// (CLONE_NEWNET and/or CLONE_NEWNS), makes every mount private when it has a
// mount namespace (so nothing it mounts reaches the machine), brings its own
// loopback interface up when it has a network namespace, runs `body` and
// hands back its text. A body that returns "skip: <reason>" marks the run as
// not made, for facilities the machine lacks.
NamespaceRun run_in_namespaces(int flags, const std::function<std::string()>& body);

// Inside a mount namespace: lays a writable overlay over `folder` whose
// changes live in a memory file system mounted at `scratch` (an empty
// folder), so files in `folder` can be replaced and renamed as on the real
// one. Empty on success, else the reason.
std::string overlay_folder(const std::filesystem::path& folder,
                           const std::filesystem::path& scratch);

}  // namespace tarnwick_platform::testing_support
