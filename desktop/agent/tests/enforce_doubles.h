/*
 * Fakes for driving an Enforcer in a test: the day source and launcher take their answers from
 * fields the test sets, and the status, log, policies and launcher keep what the enforcer sent
 * them. A test sets the day or an error, lets the enforcer tick, then reads the public fields.
 * Failures are given as optional errors that stay in force until the test changes them. The
 * doubles share no state, save that the day source reads the clock it was built on, which must
 * outlive it.
 */
#pragma once

// Stand-ins for the enforcement loop's outside parts, shared by its tests
// and its benchmark.

#include <optional>
#include <string>
#include <vector>

#include "desktop/agent/enforce.h"

namespace tarnwick_agent::testing_support {

// A day set by the test; the trusted now follows the given clock's wall time.
class FakeDaySource : public DaySource {
 public:
  explicit FakeDaySource(const tarnwick_platform::Clock& clock) : clock_(clock) {}

  Tick clock_tick() override { return {clock_.wall_ms(), 60}; }
  std::optional<DayView> day(const Tick&) override {
    if (!has_profile_) {
      return std::nullopt;
    }
    // The essential list is laid over a copy, replacing whatever essential_apps the set day held.
    // So set_day and set_kind can change the day without losing the list from set_essential.
    DayView view = day_;
    view.essential_apps = essential_;
    return view;
  }
  void record_heartbeat(int64_t now_ms) override { heartbeats.push_back(now_ms); }
  void record_clock_changed(int64_t now_ms) override { clock_changes.push_back(now_ms); }

  void set_day(DayView day) {
    has_profile_ = true;
    day_ = std::move(day);
  }
  void set_kind(DayKind kind) { set_day(DayView{kind, {}, {}, {}}); }
  void set_no_profile() { has_profile_ = false; }
  void set_essential(std::optional<std::vector<std::string>> essential) {
    essential_ = std::move(essential);
  }

  std::vector<int64_t> heartbeats;
  std::vector<int64_t> clock_changes;

 private:
  const tarnwick_platform::Clock& clock_;
  bool has_profile_ = true;
  DayView day_;
  // Starts as an empty list, not as nullopt: tests use nullopt for a missing configuration, under
  // which no process is judged.
  std::optional<std::vector<std::string>> essential_ = std::vector<std::string>{};
};

// The status fields as the loop last wrote them.
class RecordingStatus : public StatusBoard {
 public:
  void clear() override {
    grace_until_ms.reset();
    blocked_app.reset();
    blocked_at_ms.reset();
  }
  void set_grace_until(std::optional<int64_t> until) override { grace_until_ms = until; }
  void set_blocked(const std::string& app, int64_t at_ms) override {
    blocked_app = app;
    blocked_at_ms = at_ms;
  }

  std::optional<int64_t> grace_until_ms;
  std::optional<std::string> blocked_app;
  std::optional<int64_t> blocked_at_ms;
};

class RecordingLog : public EnforceLog {
 public:
  void info(std::string_view message) override { lines.push_back("INFO " + std::string(message)); }
  void warn(std::string_view message, std::string_view error) override {
    lines.push_back("WARN " + std::string(message) + " error=" + std::string(error));
  }

  std::vector<std::string> lines;
};

// Browser policies that only count what was asked of them.
class RecordingPolicies : public BrowserPolicies {
 public:
  tl::expected<void, std::string> apply_base() override {
    // Counted before the error is looked at, so a failed attempt shows up in base_writes too.
    ++base_writes;
    if (base_error) {
      return tl::unexpected(*base_error);
    }
    return {};
  }
  tl::expected<void, std::string> write_url_lists(const std::vector<std::string>& allow) override {
    lists.push_back(allow);
    if (lists_error) {
      return tl::unexpected(*lists_error);
    }
    return {};
  }
  // A removal goes into the same sequence as the writes, as nullopt. Tests can thus check their
  // order, and an empty allow list stays distinct from no list.
  void remove_url_lists() override { lists.push_back(std::nullopt); }

  int base_writes = 0;
  std::optional<std::string> base_error;
  std::optional<std::string> lists_error;
  std::vector<std::optional<std::vector<std::string>>> lists;
};

class RecordingLauncher : public tarnwick_platform::SessionLauncher {
 public:
  tl::expected<void, std::string> launch(const std::string& program,
                                         const std::vector<std::string>& args) override {
    launches.push_back(program);
    // Programs pile up in launches, but only the latest call's arguments are kept.
    arguments = args;
    if (error) {
      return tl::unexpected(*error);
    }
    return {};
  }

  std::vector<std::string> launches;
  std::vector<std::string> arguments;
  std::optional<std::string> error;
};

}  // namespace tarnwick_agent::testing_support
