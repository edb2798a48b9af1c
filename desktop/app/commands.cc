/*
 * Turns the page's JSON messages into calls on the app's services and wraps each outcome as an
 * answer text. A message is parsed and its arguments are checked on the calling thread, where the
 * quick commands also finish. Agent calls and verifications are posted to a thread pool with their
 * own copies of the arguments, because the parsed message is gone once the handler returns.
 * Verifications and the stop command share one slot.
 */
#include "desktop/app/commands.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "desktop/app/qr_svg.h"

namespace tarnwick_app {
namespace {

using Json = nlohmann::json;
// A command's answer: the result as a JSON text, or the failure text.
using Result = tl::expected<std::string, std::string>;
using Answer = std::function<void(Result)>;

// Dumps without throwing on invalid UTF-8 in texts from the system.
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A success is already JSON and goes in as it is, so "null" gives {"ok":null}. A failure is plain
// text and is quoted and escaped here.
std::string answer_text(const Result& result) {
  if (result) {
    return "{\"ok\":" + *result + "}";
  }
  return "{\"err\":" + to_json_text(result.error()) + "}";
}

// Reads the page's arguments, failing with a text that names the command
// and the argument.
class Arguments {
 public:
  // Keeps a view and a reference, not copies, so it may be used only while the message is being
  // handled and must not be captured by a posted job.
  Arguments(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // The pointer leads into the parsed message and dies with it. An argument that is present but
  // null counts as found.
  tl::expected<const Json*, std::string> any(const char* name) const {
    auto found = args_.find(name);
    if (found == args_.end()) {
      return tl::unexpected(fault(name, "missing"));
    }
    return &*found;
  }

  tl::expected<std::string, std::string> text(const char* name) const {
    return any(name).and_then([&](const Json* value) -> tl::expected<std::string, std::string> {
      if (!value->is_string()) {
        return tl::unexpected(fault(name, "expected a string"));
      }
      return value->get<std::string>();
    });
  }

  tl::expected<std::uint16_t, std::string> u16(const char* name) const {
    return any(name).and_then([&](const Json* value) -> tl::expected<std::uint16_t, std::string> {
      // Negative numbers and fractions, even 5.0, are not unsigned to the JSON library. Comparing
      // at 64 bits makes 65536 fail here; after the cast it would be 0.
      if (!value->is_number_unsigned() ||
          value->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
        return tl::unexpected(fault(name, "expected an integer from 0 to 65535"));
      }
      return static_cast<std::uint16_t>(value->get<std::uint64_t>());
    });
  }

  tl::expected<bool, std::string> boolean(const char* name) const {
    return any(name).and_then([&](const Json* value) -> tl::expected<bool, std::string> {
      if (!value->is_boolean()) {
        return tl::unexpected(fault(name, "expected a boolean"));
      }
      return value->get<bool>();
    });
  }

 private:
  std::string fault(const char* name, const char* why) const {
    return "invalid args `" + std::string(name) + "` for command `" + std::string(command_) +
           "`: " + why;
  }

  std::string_view command_;
  const Json& args_;
};

constexpr const char* kNull = "null";

}  // namespace

class CommandDispatcher::Impl {
 public:
  Impl(CommandServices services, std::size_t workers)
      : services_(std::move(services)), pool_(workers) {}
  // Joins while services_ and verifier_slot_ still exist, since members are destroyed after this
  // body. Posted jobs use both through this.
  ~Impl() { pool_.join(); }

  void handle_message(std::string_view message, std::function<void(std::string)> reply) {
    // With exceptions off, bad JSON gives a discarded value, so the page gets an answer and
    // nothing is thrown.
    Json parsed = Json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
        !parsed["cmd"].is_string()) {
      reply(answer_text(tl::unexpected(std::string("malformed shell message"))));
      return;
    }
    // Static because the reference below may bind to it. Leaving out "args" equals passing {}, but
    // "args":null is not an object and is refused.
    static const Json kNoArguments = Json::object();
    auto args = parsed.find("args");
    const Json& arguments = args == parsed.end() ? kNoArguments : *args;
    std::string name = parsed["cmd"].get<std::string>();
    if (!arguments.is_object()) {
      reply(answer_text(tl::unexpected("invalid args for command `" + name + "`")));
      return;
    }
    // From here on reply has been moved away, so later failures must go through answer, which the
    // jobs copy.
    Answer answer = [reply = std::move(reply)](Result result) { reply(answer_text(result)); };
    if (!invoke(name, Arguments(name, arguments), answer)) {
      answer(tl::unexpected("unknown command `" + name + "`"));
    }
  }

 private:
  // Runs the named command; false when no command has that name.
  bool invoke(std::string_view name, const Arguments& args, const Answer& answer) {
    if (name == "agent") {
      agent(args, answer);
    } else if (name == "verify_on_pc") {
      verify_on_pc(args, answer);
    } else if (name == "stop_verification") {
      // Stops on the calling thread, so it does not queue behind the verifications that occupy the
      // workers.
      verifier_slot_.stop();
      answer(kNull);
    } else if (name == "qr_svg") {
      // The SVG is raw text, so it has to be made a JSON string before it goes into the answer. A
      // missing argument or a failed encoding skips that step.
      answer(args.text("text").and_then(qr_svg).map(
          [](const std::string& svg) { return to_json_text(svg); }));
    } else if (name == "lock_screen") {
      services_.lock_screen();
      answer(kNull);
    } else {
      return window_operation(name, args, answer);
    }
    return true;
  }

  bool window_operation(std::string_view name, const Arguments& args, const Answer& answer) {
    WindowControl& window = *services_.window;
    if (name == "window_show") {
      window.show();
    } else if (name == "window_set_focus") {
      window.focus();
    } else if (name == "window_set_fullscreen" || name == "window_set_always_on_top") {
      // A bad "on" still returns true: the command is known and has been answered. False would
      // make the caller answer a second time, with "unknown command".
      auto on = args.boolean("on");
      if (!on) {
        answer(tl::unexpected(std::move(on.error())));
        return true;
      }
      name == "window_set_fullscreen" ? window.set_fullscreen(*on) : window.set_always_on_top(*on);
    } else {
      return false;
    }
    answer(kNull);
    return true;
  }

  void agent(const Arguments& args, const Answer& answer) {
    auto request = args.any("request");
    if (!request) {
      answer(tl::unexpected(std::move(request.error())));
      return;
    }
    // The first star opens the expected, the second follows the pointer, and the capture copies
    // the JSON value for the worker.
    asio::post(pool_, [this, request = **request, answer] { answer(services_.agent(request)); });
  }

  void verify_on_pc(const Arguments& args, const Answer& answer) {
    auto goal_id = args.text("goalId");
    // The steps chain only to stop at the first bad argument, so one error is reported, in the
    // order goalId, method, targetMinutes. A valid target therefore means that all three can be
    // read.
    auto method = goal_id.and_then([&](auto&&) { return args.text("method"); });
    auto target = method.and_then([&](auto&&) { return args.u16("targetMinutes"); });
    if (!target) {
      answer(tl::unexpected(std::move(target.error())));
      return;
    }
    asio::post(pool_, [this, goal_id = *goal_id, method = *method, target = *target, answer] {
      // A failed setup skips the verification, and its text becomes the answer. Otherwise the flag
      // becomes the JSON text true or false.
      answer(services_.verifier_setup()
                 .and_then([&](const VerifierSetup& setup) {
                   return run_verification(setup, verifier_slot_, goal_id, method, target,
                                           services_.report_completion);
                 })
                 .map([](bool reported) { return std::string(reported ? "true" : "false"); }));
    });
  }

  CommandServices services_;
  VerifierSlot verifier_slot_;
  // Declared last, so the workers start only after the members they use are built.
  asio::thread_pool pool_;
};

CommandDispatcher::CommandDispatcher(CommandServices services, std::size_t workers)
    : impl_(std::make_unique<Impl>(std::move(services), workers)) {}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::handle_message(std::string_view message,
                                       std::function<void(std::string)> reply) {
  impl_->handle_message(message, std::move(reply));
}

}  // namespace tarnwick_app
