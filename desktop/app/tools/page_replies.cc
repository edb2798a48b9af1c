// Writes the agent's replies to a script of requests, for the web interface's
// browser tests: a fresh core in a temporary folder answers each request
// through the command API's own entry, so the page is tested on exactly the
// forms the agent sends (keys it leaves out included).
//
//   twk_page_replies <script.json> <replies.json>
//
// The script is a JSON array of steps {"name": text, "at_ms": number,
// "request": object}; a step without "name" is run and not kept. The output
// is one JSON object: each name with the reply text, byte for byte.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/api/api.h"
#include "core/log/secret_store.h"
#include "core/state/core.h"

namespace {

namespace fs = std::filesystem;
using tarnwick_core::AgentStatus;

// A folder of our own under the system's temporary folder, removed on exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "twk-page-replies-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int fail(const std::string& why) {
  std::cerr << "twk_page_replies: " << why << "\n";
  return 1;
}

int run(const fs::path& script_path, const fs::path& out_path) {
  std::ifstream script_file(script_path);
  if (!script_file) {
    return fail("cannot read " + script_path.string());
  }
  auto script = nlohmann::json::parse(script_file, nullptr, false);
  if (!script.is_array()) {
    return fail(script_path.string() + " is not a JSON array of steps");
  }
  ScratchFolder folder;
  if (folder.path().empty()) {
    return fail("cannot make a temporary folder");
  }
  auto core = tarnwick_core::open_core((folder.path() / "core.db").string(),
                                       std::make_shared<tarnwick_core::MemorySecretStore>());
  if (!core) {
    return fail("cannot open a core: " + core.error().message());
  }

  std::ostringstream out;
  out << "{";
  bool first = true;
  for (const auto& step : script) {
    if (!step.is_object() || !step.contains("request") ||
        !step.value("at_ms", nlohmann::json()).is_number_integer()) {
      return fail("a step needs \"at_ms\" (integer) and \"request\": " + step.dump());
    }
    std::string reply = tarnwick_core::handle_request(*core, step["at_ms"].get<int64_t>(), 0,
                                                      AgentStatus{}, step["request"].dump());
    if (step.contains("name")) {
      out << (first ? "" : ",") << nlohmann::json(step["name"].get<std::string>()).dump() << ":"
          << reply;
      first = false;
    }
  }
  out << "}\n";

  std::ofstream out_file(out_path, std::ios::trunc);
  out_file << out.str();
  if (!out_file.flush()) {
    return fail("cannot write " + out_path.string());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return fail("usage: twk_page_replies <script.json> <replies.json>");
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& error) {
    // The JSON library reports a step of the wrong shape by throwing.
    return fail(error.what());
  }
}
