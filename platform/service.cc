/*
 * Installs a systemd unit and links the running process to systemd. install_service renders the
 * unit with unit_file_text, writes it, then calls systemctl twice, stopping at the first failure.
 * At run time notify_ready completes the start that Type=notify keeps pending, and
 * watch_for_termination turns SIGTERM into a callback.
 */
#include "platform/service.h"

#include <fmt/format.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <thread>

#include "platform/files.h"
#include "platform/spawn.h"

namespace tarnwick_platform {

namespace fs = std::filesystem;

namespace {

// "%" introduces a specifier everywhere in a unit file.
std::string escape_specifiers(std::string_view text) {
  // "50% done" becomes "50%% done", which systemd reads back as the original.
  std::string out;
  for (char c : text) {
    out += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return out;
}

// Waits for systemctl to end. A non-zero exit is reported with its error output, or with the exit
// code when it printed nothing there.
tl::expected<void, std::string> systemctl(const ServiceManager& manager,
                                          const std::vector<std::string>& args) {
  auto result = run_program(manager.systemctl, args);
  if (!result) {
    return tl::make_unexpected(result.error());
  }
  if (result->succeeded()) {
    return {};
  }
  std::string err = result->err;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) {
    err.pop_back();
  }
  std::string command = fmt::format("systemctl {}", fmt::join(args, " "));
  if (result->term_signal != 0) {
    return tl::make_unexpected(fmt::format("{}: ended by signal {}", command, result->term_signal));
  }
  return tl::make_unexpected(err.empty()
                                 ? fmt::format("{}: exit code {}", command, result->exit_code)
                                 : fmt::format("{}: {}", command, err));
}

}  // namespace

std::string systemd_quote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // Where char is signed, UTF-8 bytes would be negative and pass the "below 0x20" test, so the
    // comparison uses the unsigned value.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      // Doubling is how systemd takes these two literally: 5% becomes 5%%, $HOME becomes $$HOME.
      out += c;
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // A line feed becomes \x0a; left raw, it would end the ExecStart line.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The description is not a command line, so it gets specifier escaping but no quotes.
// StartLimitBurst=4 counts the first start too, which leaves three restarts within 60 s.
std::string unit_file_text(const ServiceUnit& unit) {
  std::string command = systemd_quote(unit.executable.native());
  for (const auto& argument : unit.arguments) {
    command += ' ' + systemd_quote(argument);
  }
  // LimitNOFILE: the request socket holds thousands of connections, which
  // the default 1,024 descriptors would not. UMask: what the service makes
  // without a mode of its own (the store, its log) is private. No sandboxing option that gives
  // the service mounts of its own (PrivateTmp, ProtectSystem...): the
  // request socket admits only clients that see the agent's mounts.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "RefuseManualStop=yes\n"
      "StartLimitIntervalSec=60\n"
      "StartLimitBurst=4\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=1\n"
      "LimitNOFILE=65536\n"
      "UMask=0077\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      escape_specifiers(unit.description), command);
}

tl::expected<void, std::string> install_service(const ServiceUnit& unit,
                                                const ServiceManager& manager) {
  std::string unit_name = unit.name + ".service";
  std::string text = unit_file_text(unit);
  if (auto written =
          create_file_durably(manager.unit_folder / unit_name,
                              {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0644);
      !written) {
    return written;
  }
  // Comes before the start so that systemd knows the file just written.
  if (auto reloaded = systemctl(manager, {"daemon-reload"}); !reloaded) {
    return reloaded;
  }
  // With Type=notify the start job finishes when the service reports ready, so this call waits for
  // that or for a failure.
  return systemctl(manager, {"enable", "--now", unit_name});
}

void notify_ready() {
  // The 0 keeps NOTIFY_SOCKET in the environment, so that notify_stopping can still use it later.
  sd_notify(0, "READY=1");
}

void notify_stopping() {
  sd_notify(0, "STOPPING=1");
}

void watch_for_termination(std::function<void()> on_terminate) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked before the thread starts, which then inherits the mask. An unblocked SIGTERM would end
  // the process by default instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term, on_terminate = std::move(on_terminate)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&term, &signal) == 0) {
        // Runs on an ordinary thread, not in a signal handler, so it may take locks and allocate.
        // What it captured must stay valid until the process ends.
        on_terminate();
      }
    }
  }).detach();
}

}  // namespace tarnwick_platform
