/*
 * Turns a list of allowed hosts into policy files for four browsers. UrlLists checks whether the
 * wanted sites changed, adds the sign-in hosts and calls BrowserPolicies; ManagedPolicyFiles then
 * writes the files. Those for Chrome, Chromium and Edge are written whole, while the Firefox
 * document is read, changed and written back. Failures travel up as text.
 */
#include "desktop/agent/browser_policy.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "platform/files.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Result = tl::expected<void, std::string>;

// Replaces the file in one step, so that a browser reading it at any moment
// sees the old or the new policies, never a part. Browsers run as the user,
// so the file and its folders are readable by everyone.
Result write_file_atomically(const fs::path& file, const Json& content) {
  if (auto made = tarnwick_platform::create_folders(file.parent_path(), 0755); !made) {
    return tl::unexpected("cannot create " + file.parent_path().string() + ": " + made.error());
  }
  // Lies beside the target, because a rename replaces a file in one step only within one file
  // system. For policies.json the name is .policies.json.tmp, which does not end in .json.
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw.
  const std::string text = content.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return tarnwick_platform::replace_file_durably(file, temporary, bytes, 0644)
      .map_error(
          [&](const std::string& error) { return "cannot write " + file.string() + ": " + error; });
}

void remove_file(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Reads Firefox's policies file, or an empty one when there is none. A file
// that is not a policies document is an error: it is never overwritten, so
// that no policy someone else set there is lost.
tl::expected<Json, std::string> read_firefox_policies(const fs::path& file) {
  const auto text = tarnwick_platform::read_file(file);
  if (!text) {
    return tl::unexpected("cannot read " + file.string() + ": " + text.error());
  }
  // Only an absent text starts a new document. An empty text goes on to the parse, fails there and
  // leaves the file unchanged.
  if (!*text) {
    return Json{{"policies", Json::object()}};
  }
  // With false, a syntax error gives a discarded value instead of an exception. The ordered type
  // keeps the keys in the order of the file when it is written back.
  Json document = Json::parse(**text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return tl::unexpected(file.string() + " is not a JSON object; left unchanged");
  }
  if (!document.contains("policies")) {
    document["policies"] = Json::object();
  }
  if (!document["policies"].is_object()) {
    return tl::unexpected(file.string() + " has no policies object; left unchanged");
  }
  return document;
}

// Hands `change` a reference to the policies object inside the document, so edits land in what is
// written. If the read fails, `change` does not run and nothing is written.
template <typename Change>
Result change_firefox_policies(const fs::path& file, Change change) {
  auto document = read_firefox_policies(file);
  if (!document) {
    return tl::unexpected(document.error());
  }
  change((*document)["policies"]);
  return write_file_atomically(file, *document);
}

// The browsers share these policies except for the name of the private mode one, which differs
// between Edge and the other two.
Json chromium_base(const char* private_mode_policy) {
  return Json{{"DnsOverHttpsMode", "off"},
              {"BrowserGuestModeEnabled", false},
              {"BrowserAddPersonEnabled", false},
              {private_mode_policy, 1}};
}

Json chromium_lists(const std::vector<std::string>& allow) {
  // In these browsers the allow list overrides the block list, and a plain host there covers its
  // subdomains too, so hosts need no patterns as they do for Firefox.
  return Json{{"URLBlocklist", Json::array({"*"})}, {"URLAllowlist", allow}};
}

}  // namespace

std::vector<std::string> default_sign_in_hosts() {
  return {"accounts.google.com", "login.live.com"};
}

std::vector<std::string> firefox_exceptions(const std::vector<std::string>& allow) {
  std::vector<std::string> patterns;
  for (const std::string& host : allow) {
    patterns.push_back("https://*." + host + "/*");
  }
  for (const std::string& host : allow) {
    patterns.push_back("https://" + host + "/*");
  }
  return patterns;
}

PolicyLocations managed_policy_locations(const fs::path& root) {
  return {root / "etc/opt/chrome/policies/managed", root / "etc/chromium/policies/managed",
          root / "etc/opt/edge/policies/managed", root / "etc/firefox/policies/policies.json"};
}

ManagedPolicyFiles::ManagedPolicyFiles(PolicyLocations locations)
    : locations_(std::move(locations)) {}

// and_then runs the next write only if the one before succeeded. Nothing is rolled back: if Edge's
// write fails, Chrome and Chromium keep their new files and Firefox's is not touched.
Result ManagedPolicyFiles::apply_base() {
  return write_file_atomically(locations_.chrome_folder / kBaseFile,
                               chromium_base("IncognitoModeAvailability"))
      .and_then([&] {
        return write_file_atomically(locations_.chromium_folder / kBaseFile,
                                     chromium_base("IncognitoModeAvailability"));
      })
      .and_then([&] {
        return write_file_atomically(locations_.edge_folder / kBaseFile,
                                     chromium_base("InPrivateModeAvailability"));
      })
      .and_then([&] {
        return change_firefox_policies(locations_.firefox_file, [](Json& policies) {
          policies["DisablePrivateBrowsing"] = true;
          Json& dns = policies["DNSOverHTTPS"];
          // A missing key reads as null here and becomes an object. An existing object keeps its
          // other settings, and only the two below are set.
          if (!dns.is_object()) {
            dns = Json::object();
          }
          dns["Enabled"] = false;
          dns["Locked"] = true;
        });
      });
}

Result ManagedPolicyFiles::write_url_lists(const std::vector<std::string>& allow) {
  const Json lists = chromium_lists(allow);
  return write_file_atomically(locations_.chrome_folder / kListsFile, lists)
      .and_then(
          [&] { return write_file_atomically(locations_.chromium_folder / kListsFile, lists); })
      .and_then([&] { return write_file_atomically(locations_.edge_folder / kListsFile, lists); })
      .and_then([&] {
        return change_firefox_policies(locations_.firefox_file, [&](Json& policies) {
          // Replaces the filter as a whole, so no exception from an earlier list remains.
          policies["WebsiteFilter"] = Json{{"Block", Json::array({"<all_urls>"})},
                                           {"Exceptions", firefox_exceptions(allow)}};
        });
      });
}

void ManagedPolicyFiles::remove_url_lists() {
  remove_file(locations_.chrome_folder / kListsFile);
  remove_file(locations_.chromium_folder / kListsFile);
  remove_file(locations_.edge_folder / kListsFile);
  std::error_code error;
  // Without this check, a missing file would be created just to hold an empty policies object.
  // When the file exists it stays, with the base policies in it.
  if (fs::exists(locations_.firefox_file, error)) {
    (void)change_firefox_policies(locations_.firefox_file,
                                  [](Json& policies) { policies.erase("WebsiteFilter"); });
  }
}

UrlLists::UrlLists(BrowserPolicies& policies, std::vector<std::string> sign_in_hosts)
    : policies_(policies), sign_in_hosts_(std::move(sign_in_hosts)) {}

std::optional<std::string> UrlLists::apply(const std::optional<std::vector<std::string>>& sites) {
  // applied_ tells a first call from a repeated one: last_ starts as nullopt, so a first call with
  // nullopt would otherwise look unchanged and leave lists from an earlier run in place. The
  // comparison heeds order, so the same sites in another order are written again.
  if (applied_ && last_ == sites) {
    return std::nullopt;
  }
  // Recorded before the write, so after a failure the same sites return nullopt: that result means
  // no new failure, not that the lists are on disk.
  applied_ = true;
  last_ = sites;
  if (!sites) {
    policies_.remove_url_lists();
    return std::nullopt;
  }
  // The hosts are added to a copy, so last_ holds only the wanted sites and compares equal next
  // time. An empty list is not nullopt: it still blocks everything but the sign-in hosts.
  std::vector<std::string> allow = *sites;
  allow.insert(allow.end(), sign_in_hosts_.begin(), sign_in_hosts_.end());
  auto written = policies_.write_url_lists(allow);
  if (!written) {
    return written.error();
  }
  return std::nullopt;
}

}  // namespace tarnwick_agent
