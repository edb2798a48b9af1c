#pragma once

// An in-memory `Mdns` for tests: it remembers what was announced and
// withdrawn, hands out the browse results a test queued, and can be told to
// refuse announcements.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mdns.h"

namespace tarnwick_platform {

class InMemoryMdns : public Mdns {
 public:
  tl::expected<void, std::string> announce(const MdnsAnnouncement& announcement) override;
  void withdraw(const std::string& full_name) override;
  tl::expected<void, std::string> browse(const std::string& service_type) override;
  // Returns a queued result at once, or none at once when none is queued:
  // a test's "30 s" pass takes no time.
  std::optional<MdnsResult> next_result(std::chrono::milliseconds timeout) override;

  void queue(MdnsResult result);
  void refuse_announcements(std::optional<std::string> reason);

  // What happened, in order: "announce <full name>", "withdraw <full name>".
  std::vector<std::string> calls() const;
  std::vector<MdnsAnnouncement> announced() const;
  std::optional<std::string> browsed_type() const;

 private:
  mutable std::mutex mutex_;
  std::deque<MdnsResult> results_;
  std::optional<std::string> refusal_;
  std::vector<std::string> calls_;
  std::vector<MdnsAnnouncement> announced_;
  std::optional<std::string> browsed_type_;
};

}  // namespace tarnwick_platform
