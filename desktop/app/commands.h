// The commands the page calls through the window (posted to its command path):
// the five app commands (agent, verify_on_pc, stop_verification, qr_svg,
// lock_screen) and the four window operations the page may use.
//
// Messages are JSON texts {"cmd":"<name>","args":{...}}; every call is
// answered once with {"ok":<value>} or {"err":"<text>"}. The quick commands
// answer inside the call; `agent` and `verify_on_pc` run on a pool of worker
// threads and answer from there, so the caller's answer function must be
// safe to call from any thread.

#ifndef TARNWICK_APP_COMMANDS_H_
#define TARNWICK_APP_COMMANDS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "desktop/app/verify.h"

namespace tarnwick_app {

// The window operations the page may call. Called on the thread that
// delivers the page's messages.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void set_always_on_top(bool on) = 0;
};

// What the commands act on; the program wires the real ones, tests their own.
struct CommandServices {
  // Relays the page's request object to the agent and gives the reply as a
  // JSON text for the page, or the failure text. Blocks its thread.
  std::function<tl::expected<std::string, std::string>(const nlohmann::json& request)> agent;
  // Where the verifier is; fails with the system's text.
  std::function<tl::expected<VerifierSetup, std::string>()> verifier_setup;
  // Reports an approved check to the agent. Blocks its thread.
  ReportCompletion report_completion;
  std::function<void()> lock_screen;
  WindowControl* window = nullptr;
};

class CommandDispatcher {
 public:
  // `workers` threads run the agent calls and verifications.
  explicit CommandDispatcher(CommandServices services, std::size_t workers = 4);
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;
  // Waits for the running commands to answer.
  ~CommandDispatcher();

  // Handles one message of the page; `reply` gets the answer text once,
  // maybe later and on a worker thread.
  void handle_message(std::string_view message, std::function<void(std::string)> reply);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick_app

#endif  // TARNWICK_APP_COMMANDS_H_
