#pragma once

// Steering the browsers through their machine-wide managed policies.
//
// `BrowserPolicies` writes the base policies (no encrypted DNS of the
// browser's own, no guest or added profiles, no private windows) and the
// URL block and allow lists; `ManagedPolicyFiles` does so through the
// policy files that Chrome, Chromium, Edge and Firefox read on Linux.
// `UrlLists` keeps the lists in line with the day, writing only when the
// wanted list changes. Used from the enforcement thread only.

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_agent {

// The sign-in hosts of Google and Microsoft accounts, in that order; added
// to every allow list so that signed-in browsers keep working.
std::vector<std::string> default_sign_in_hosts();

class BrowserPolicies {
 public:
  virtual ~BrowserPolicies() = default;

  // Stops at the first failure and returns its text.
  virtual tl::expected<void, std::string> apply_base() = 0;

  // Blocks every site but those of `allow`, in every browser; stops at the
  // first failure and returns its text.
  virtual tl::expected<void, std::string> write_url_lists(
      const std::vector<std::string>& allow) = 0;

  // Removes the lists; failures (lists that are not there) are silent.
  virtual void remove_url_lists() = 0;
};

// Firefox's site exceptions for an allow list: every host with its
// subdomains first, then every host alone.
std::vector<std::string> firefox_exceptions(const std::vector<std::string>& allow);

// Where the browsers read their managed policies, below `root` ("/" on a
// real system).
struct PolicyLocations {
  std::filesystem::path chrome_folder;
  std::filesystem::path chromium_folder;
  std::filesystem::path edge_folder;
  std::filesystem::path firefox_file;
};
PolicyLocations managed_policy_locations(const std::filesystem::path& root);

// The Chromium-family browsers each get two files of their own in their
// managed folder (base policies, URL lists); Firefox has one policies file,
// whose other policies are kept as they are.
class ManagedPolicyFiles : public BrowserPolicies {
 public:
  explicit ManagedPolicyFiles(PolicyLocations locations);

  tl::expected<void, std::string> apply_base() override;
  tl::expected<void, std::string> write_url_lists(const std::vector<std::string>& allow) override;
  void remove_url_lists() override;

  static constexpr const char* kBaseFile = "tarnwick-base.json";
  static constexpr const char* kListsFile = "tarnwick-url-lists.json";

 private:
  PolicyLocations locations_;
};

// Brings the URL lists in line with the wanted sites: `std::nullopt` for no
// lists, else the sites to allow. Writes only on the first call and when
// the wanted sites change; a failed write is not tried again until then.
class UrlLists {
 public:
  // `policies` must outlive this object.
  UrlLists(BrowserPolicies& policies, std::vector<std::string> sign_in_hosts);

  // The failure of a write, when one was made and failed.
  std::optional<std::string> apply(const std::optional<std::vector<std::string>>& sites);

 private:
  BrowserPolicies& policies_;
  std::vector<std::string> sign_in_hosts_;
  bool applied_ = false;
  std::optional<std::vector<std::string>> last_;
};

}  // namespace tarnwick_agent
