/*
 * One mutex guards all the state, so a test can queue results and read the records while the code
 * under test calls the `Mdns` methods from another thread. Results travel first in, first out from
 * `queue` to `next_result`. The getters return copies, which later calls do not change.
 */
#include "platform/mdns_double.h"

#include <utility>

namespace tarnwick_platform {

tl::expected<void, std::string> InMemoryMdns::announce(const MdnsAnnouncement& announcement) {
  std::lock_guard lock(mutex_);
  calls_.push_back("announce " + announcement.instance + "." + announcement.service_type);
  // The call is logged before this check, so a refused announcement shows in `calls` but not in
  // `announced`.
  if (refusal_) return tl::unexpected(*refusal_);
  announced_.push_back(announcement);
  return {};
}

void InMemoryMdns::withdraw(const std::string& full_name) {
  std::lock_guard lock(mutex_);
  // `announced_` is left alone: it also lists announcements withdrawn since.
  calls_.push_back("withdraw " + full_name);
}

tl::expected<void, std::string> InMemoryMdns::browse(const std::string& service_type) {
  std::lock_guard lock(mutex_);
  browsed_type_ = service_type;
  return {};
}

std::optional<MdnsResult> InMemoryMdns::next_result(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (results_.empty()) return std::nullopt;
  MdnsResult result = std::move(results_.front());
  results_.pop_front();
  return result;
}

void InMemoryMdns::queue(MdnsResult result) {
  std::lock_guard lock(mutex_);
  results_.push_back(std::move(result));
}

void InMemoryMdns::refuse_announcements(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(reason);
}

std::vector<std::string> InMemoryMdns::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<MdnsAnnouncement> InMemoryMdns::announced() const {
  std::lock_guard lock(mutex_);
  return announced_;
}

std::optional<std::string> InMemoryMdns::browsed_type() const {
  std::lock_guard lock(mutex_);
  return browsed_type_;
}

}  // namespace tarnwick_platform
