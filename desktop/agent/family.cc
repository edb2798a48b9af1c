/*
 * Decides, cycle by cycle, whether this machine's DNS is filtered, and carries the decision out
 * through FamilySystem. family_filter_thread calls cycle, which goes by the role either to filter
 * or to stop_filtering. The first filtering cycle loads the category list, settles the upstream
 * servers and starts the resolver; later ones check that it still listens and renew the DNS
 * settings when due. The flags resolver_started_, filtering_ and leftovers_checked_ carry the
 * state between cycles, without a lock, as one thread uses them.
 */
#include "desktop/agent/family.h"

#include <system_error>

#include "desktop/agent/logger.h"
#include "netfilter/upstream.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace tarnwick_agent {

namespace {

namespace fs = std::filesystem;

constexpr char kFamilyTarget[] = "tarnwick_agent::family";
constexpr char kCommonTarget[] = "tarnwick_agent::common";
// Generous bounds for files that a damaged installation or a user could
// replace with something endless.
constexpr size_t kMaxCategoryListBytes = 64 * 1024 * 1024;
constexpr size_t kMaxSignatureBytes = 64 * 1024;
constexpr size_t kMaxUpstreamBytes = 64 * 1024;

// The content of a file, or nothing when it is missing or unreadable.
std::optional<std::string> read_bounded(const fs::path& path, size_t max_bytes) {
  auto content = tarnwick_platform::read_regular_file(path, max_bytes);
  // Two layers are unwrapped: the read may fail, or succeed with no content. Both come out as
  // nothing.
  if (!content || !*content) {
    return std::nullopt;
  }
  return std::move(**content);
}

// Only a view: `text` must stay alive and unchanged while the span is used.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

FamilyFilter::FamilyFilter(FamilySystem& system, FamilySettings settings,
                           const tarnwick_platform::Clock& clock)
    : system_(system), settings_(std::move(settings)), clock_(clock), next_dns_run_ms_(0) {}

bool FamilyFilter::cycle() {
  // A device with no role compares unequal to kMinor too, so it takes the same path as an adult's.
  if (system_.my_role() != tarnwick_core::Role::kMinor) {
    stop_filtering();
    return true;
  }
  leftovers_checked_ = true;  // whatever was left, the filter takes it over
  return filter();
}

bool FamilyFilter::filter() {
  // Runs once per filter object, as the flag is not cleared again. If the role leaves kMinor and
  // later returns, the running resolver, its list and its upstream servers are used as they are.
  if (!resolver_started_) {
    load_category_list();
    resolver_started_ = true;
    if (!system_.start_resolver(upstream_servers())) {
      log_error(kFamilyTarget, "the local DNS does not listen: DNS settings restored");
      system_.restore_dns(upstream_file());
      return false;
    }
  }
  // Checked in every filtering cycle, and before the steps below, so that lookups are not directed
  // at a resolver that has stopped.
  if (!system_.resolver_listens()) {
    log_error(kFamilyTarget, "the local DNS stopped listening: DNS settings restored");
    system_.restore_dns(upstream_file());
    return false;
  }
  if (!filtering_) {
    system_.block_encrypted_dns();
    log_info(kFamilyTarget, "family-mode web filter active");
    filtering_ = true;
    // Due immediately, so the check below points the DNS at the agent in this same cycle, also
    // when the filter comes back on after a pause.
    next_dns_run_ms_ = clock_.tick_ms();
  }
  if (clock_.tick_ms() >= next_dns_run_ms_) {
    system_.point_dns_at_agent();
    // Counted from now, not from the missed due time. With a run at tick 1,000,000 the next is due
    // at 1,300,000, which cycles 60 seconds apart reach on about the fifth.
    next_dns_run_ms_ = clock_.tick_ms() + kDnsRepeatMs;
  }
  return true;
}

void FamilyFilter::stop_filtering() {
  // The machine is asked at most once, and not at all after a filtering cycle, which has set
  // leftovers_checked_. From then on filtering_ alone tells whether there is something to undo.
  bool leftovers = !leftovers_checked_ && system_.filter_settings_present();
  leftovers_checked_ = true;
  if (!filtering_ && !leftovers) {
    return;
  }
  filtering_ = false;
  system_.restore_dns(upstream_file());
  log_info(kFamilyTarget, "family-mode web filter off: DNS settings restored");
}

fs::path FamilyFilter::upstream_file() const {
  return settings_.data_folder / "upstream.txt";
}

void FamilyFilter::load_category_list() {
  const fs::path lists = settings_.install_folder / "lists";
  auto list = read_bounded(lists / "categories.txt", kMaxCategoryListBytes);
  auto signature = read_bounded(lists / "categories.txt.minisig", kMaxSignatureBytes);
  // A missing or rejected list does not stop the filter: this method returns nothing to its
  // caller, and the resolver is started all the same.
  if (!list || !signature || !tarnwick_platform::valid_utf8(*signature)) {
    log_warn(kCommonTarget, "no category list in the installation");
    return;
  }
  auto domains =
      tarnwick_core::verify_category_list(settings_.category_list_key, bytes_of(*list), *signature);
  if (!domains) {
    log_warn(kCommonTarget, "category list rejected", {{"error", domains.error().message()}});
    return;
  }
  uint32_t count = system_.use_category_list(std::move(*domains));
  log_info(kCommonTarget, "category list loaded", {{"domains", std::to_string(count)}});
}

std::vector<asio::ip::udp::endpoint> FamilyFilter::upstream_servers() {
  const fs::path file = upstream_file();
  std::error_code error;
  // The system is asked only when no file exists. Once its DNS points at the agent, its current
  // servers would name the local resolver itself, so a saved file takes precedence. An error while
  // looking counts as missing.
  if (!fs::exists(fs::status(file, error)) || error) {
    auto found = tarnwick_netfilter::parse_upstream_servers(system_.current_dns_servers());
    if (!found.empty()) {
      std::string text = tarnwick_netfilter::upstream_file_text(found);
      fs::path temp = file;
      temp += ".new";
      // A failed write leaves the list to whatever file exists.
      (void)tarnwick_platform::replace_file_durably(file, temp, bytes_of(text), 0600);
    }
  }
  // Read back from the file whether it was just written or already there. With no readable file
  // the result is empty, and the resolver starts without upstream servers.
  auto text = read_bounded(file, kMaxUpstreamBytes);
  if (!text || !tarnwick_platform::valid_utf8(*text)) {
    return {};
  }
  return tarnwick_netfilter::parse_upstream_servers(*text);
}

void family_filter_thread(FamilyFilter& filter, const std::atomic<bool>& shutdown,
                          const std::function<void(std::chrono::seconds)>& sleep) {
  // The flag is read between cycles only, so a shutdown may wait out a full sleep. Leaving this
  // way undoes nothing; settings still in place are what the next run's leftovers check looks for.
  while (!shutdown) {
    if (!filter.cycle()) {
      return;
    }
    sleep(kFamilyCycle);
  }
}

}  // namespace tarnwick_agent
