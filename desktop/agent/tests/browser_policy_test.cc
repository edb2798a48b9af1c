/*
 * Runs the browser policy code against real files in a temporary root and its list logic against
 * an in-memory recorder. The first fixture lets ManagedPolicyFiles write for Chrome, Chromium,
 * Edge and Firefox, then reads the results back as parsed JSON, so whitespace and key order do not
 * matter. The first three get separate files for base policies and URL lists, while Firefox has
 * one file into which both are merged, so several tests check what must survive there. The second
 * fixture feeds UrlLists wanted sites and inspects the sequence of lists that reached the
 * recorder.
 */
#include "desktop/agent/browser_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/files.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Sites = std::optional<std::vector<std::string>>;

class TempRoot {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer, which
  // pattern.data() gives.
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "twk-policy-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An error and an empty optional from read_file both become the text "null", so a file that is not
// there compares as JSON null instead of throwing. Text that is not JSON still throws in parse.
Json read_json(const fs::path& file) {
  return Json::parse(tarnwick_platform::read_file(file).value_or(std::nullopt).value_or("null"));
}

// The parent folders come first because an ofstream does not create them. The temporary stream is
// closed at the end of its statement, so the text is in the file before the code under test looks
// at it.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The order of the members matters: locations_ is computed from the path of root_, and files_ is
// built from locations_. Destruction runs the other way, so the folder is removed last.
class ManagedPolicyFilesTest : public testing::Test {
 protected:
  ManagedPolicyFilesTest()
      : locations_(managed_policy_locations(root_.path())), files_(locations_) {}

  Json chrome_lists() const {
    return read_json(locations_.chrome_folder / ManagedPolicyFiles::kListsFile);
  }
  Json firefox() const { return read_json(locations_.firefox_file); }

  TempRoot root_;
  PolicyLocations locations_;
  ManagedPolicyFiles files_;
};

TEST_F(ManagedPolicyFilesTest, BasePoliciesInEachBrowsersOwnForm) {
  ASSERT_TRUE(files_.apply_base());
  const Json chrome = {{"DnsOverHttpsMode", "off"},
                       {"BrowserGuestModeEnabled", false},
                       {"BrowserAddPersonEnabled", false},
                       {"IncognitoModeAvailability", 1}};
  // The paths are spelled out instead of taken from locations_, so a wrong path in
  // managed_policy_locations fails here too.
  EXPECT_EQ(read_json(root_.path() / "etc/opt/chrome/policies/managed/tarnwick-base.json"), chrome);
  EXPECT_EQ(read_json(root_.path() / "etc/chromium/policies/managed/tarnwick-base.json"), chrome);
  EXPECT_EQ(read_json(root_.path() / "etc/opt/edge/policies/managed/tarnwick-base.json"),
            (Json{{"DnsOverHttpsMode", "off"},
                  {"BrowserGuestModeEnabled", false},
                  {"BrowserAddPersonEnabled", false},
                  {"InPrivateModeAvailability", 1}}));
  EXPECT_EQ(read_json(root_.path() / "etc/firefox/policies/policies.json"),
            (Json{{"policies",
                   {{"DisablePrivateBrowsing", true},
                    {"DNSOverHTTPS", {{"Enabled", false}, {"Locked", true}}}}}}));
  // Mode 0644 lets a browser running as an ordinary user read the policies while the owner alone
  // may write them.
  EXPECT_EQ(fs::status(locations_.chrome_folder / ManagedPolicyFiles::kBaseFile).permissions(),
            fs::perms(0644));
}

TEST_F(ManagedPolicyFilesTest, AFailingStepEndsTheBasePolicies) {
  // A plain file takes the place of a parent folder, so the "managed" folder cannot be made below
  // it. Chrome's file is already written by then and stays, as nothing is rolled back; Edge and
  // Firefox come later and get nothing.
  write_text(root_.path() / "etc/chromium/policies", "a file where a folder belongs");
  const auto result = files_.apply_base();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("etc/chromium/policies"), std::string::npos) << result.error();
  EXPECT_TRUE(fs::exists(locations_.chrome_folder / ManagedPolicyFiles::kBaseFile));
  EXPECT_FALSE(fs::exists(locations_.edge_folder / ManagedPolicyFiles::kBaseFile));
  EXPECT_FALSE(fs::exists(locations_.firefox_file));
}

TEST_F(ManagedPolicyFilesTest, ListsForTwoSitesAndTheSignInHosts) {
  const std::vector<std::string> allow = {"a.example", "b.example", "accounts.google.com",
                                          "login.live.com"};
  ASSERT_TRUE(files_.write_url_lists(allow));
  const Json lists = {{"URLBlocklist", {"*"}}, {"URLAllowlist", allow}};
  EXPECT_EQ(chrome_lists(), lists);
  EXPECT_EQ(read_json(locations_.chromium_folder / ManagedPolicyFiles::kListsFile), lists);
  EXPECT_EQ(read_json(locations_.edge_folder / ManagedPolicyFiles::kListsFile), lists);
  // Firefox takes match patterns instead of host names: each host gives one for its subdomains and
  // one for itself, so four hosts make eight. JSON arrays compare by position, so all the
  // subdomain patterns must precede the plain ones.
  EXPECT_EQ(
      firefox()["policies"]["WebsiteFilter"],
      (Json{{"Block", {"<all_urls>"}},
            {"Exceptions",
             {"https://*.a.example/*", "https://*.b.example/*", "https://*.accounts.google.com/*",
              "https://*.login.live.com/*", "https://a.example/*", "https://b.example/*",
              "https://accounts.google.com/*", "https://login.live.com/*"}}}));
}

TEST_F(ManagedPolicyFilesTest, AShorterListLeavesNoStaleEntries) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back("site" + std::to_string(i) + ".example");
  }
  // The second write must replace the first. Three sites give 3 x 2 = 6 Firefox patterns; merging
  // with the twelve earlier sites would leave their 24 behind as well.
  ASSERT_TRUE(files_.write_url_lists(twelve));
  const std::vector<std::string> three = {"x.example", "y.example", "z.example"};
  ASSERT_TRUE(files_.write_url_lists(three));
  EXPECT_EQ(chrome_lists()["URLAllowlist"], Json(three));
  EXPECT_EQ(firefox()["policies"]["WebsiteFilter"]["Exceptions"].size(), 6u);
}

TEST_F(ManagedPolicyFilesTest, FirefoxKeepsPoliciesSetByOthers) {
  // The seed holds foreign content at three depths: a whole policy, a key inside DNSOverHTTPS,
  // which the base policies also write to, and a key beside "policies". Replacing an object
  // instead of merging into it would lose one of them.
  write_text(locations_.firefox_file,
             R"({"policies":{"Homepage":{"URL":"https://intranet.example"},
                 "DNSOverHTTPS":{"ProviderURL":"https://dns.example"}},"extra":1})");
  ASSERT_TRUE(files_.apply_base());
  ASSERT_TRUE(files_.write_url_lists({"a.example"}));
  // Removal takes WebsiteFilter out of the shared file but leaves the base policies in place.
  files_.remove_url_lists();
  EXPECT_EQ(
      firefox(),
      (Json{{"policies",
             {{"Homepage", {{"URL", "https://intranet.example"}}},
              {"DNSOverHTTPS",
               {{"ProviderURL", "https://dns.example"}, {"Enabled", false}, {"Locked", true}}},
              {"DisablePrivateBrowsing", true}}},
            {"extra", 1}}));
  EXPECT_FALSE(fs::exists(locations_.chrome_folder / ManagedPolicyFiles::kListsFile));
  EXPECT_FALSE(fs::exists(locations_.edge_folder / ManagedPolicyFiles::kListsFile));
  EXPECT_TRUE(fs::exists(locations_.chrome_folder / ManagedPolicyFiles::kBaseFile));
}

TEST_F(ManagedPolicyFilesTest, AnUnreadableFirefoxFileIsNeverOverwritten) {
  write_text(locations_.firefox_file, "{not json");
  EXPECT_FALSE(files_.apply_base());
  EXPECT_FALSE(files_.write_url_lists({"a.example"}));
  files_.remove_url_lists();
  // The raw text is compared because read_json would throw on it.
  EXPECT_EQ(tarnwick_platform::read_file(locations_.firefox_file).value_or(std::nullopt),
            "{not json");
}

TEST_F(ManagedPolicyFilesTest, RemovingAbsentListsIsSilent) {
  // With nothing to remove, the call must not create a Firefox file as a side effect.
  files_.remove_url_lists();
  EXPECT_FALSE(fs::exists(locations_.firefox_file));
}

// The recorder keeps one entry per call that reaches it: a list for a write, nullopt for a
// removal. It is declared before lists_, which is built on it.
class UrlListsTest : public testing::Test {
 protected:
  testing_support::RecordingPolicies policies_;
  UrlLists lists_{policies_, {"accounts.google.com", "login.live.com"}};
};

TEST_F(UrlListsTest, AllowsTheSitesAndTheSignInHosts) {
  lists_.apply(std::vector<std::string>{"a.example", "b.example"});
  ASSERT_EQ(policies_.lists.size(), 1u);
  EXPECT_EQ(policies_.lists[0],
            (std::vector<std::string>{"a.example", "b.example", "accounts.google.com",
                                      "login.live.com"}));
}

TEST_F(UrlListsTest, NoSitesGiveOnlyTheSignInHosts) {
  // An empty vector is not the same as nullopt: it still writes a list, holding just the sign-in
  // hosts, whereas nullopt removes the lists.
  lists_.apply(std::vector<std::string>{});
  EXPECT_EQ(
      policies_.lists,
      (std::vector<Sites>{std::vector<std::string>{"accounts.google.com", "login.live.com"}}));
}

TEST_F(UrlListsTest, WritesOnlyWhenTheWantedSitesChange) {
  const std::vector<std::string> ab = {"a.example", "b.example"};
  const std::vector<std::string> ba = {"b.example", "a.example"};
  lists_.apply(std::nullopt);  // the first call removes, even with nothing applied
  lists_.apply(std::nullopt);
  lists_.apply(ab);
  lists_.apply(ab);
  lists_.apply(ba);
  lists_.apply(std::nullopt);
  lists_.apply(ba);
  // Seven calls leave five entries: the second nullopt and the second ab are dropped as repeats.
  // The same sites in another order count as a change, and after a removal ba is written again
  // although it was the last list written.
  ASSERT_EQ(policies_.lists.size(), 5u);
  EXPECT_EQ(policies_.lists[0], std::nullopt);
  EXPECT_EQ(policies_.lists[1]->front(), "a.example");
  EXPECT_EQ(policies_.lists[2]->front(), "b.example");
  EXPECT_EQ(policies_.lists[3], std::nullopt);
  EXPECT_EQ(policies_.lists[4]->front(), "b.example");
}

TEST_F(UrlListsTest, AFailedWriteIsReportedOnceAndNotRetried) {
  policies_.lists_error = "denied";
  EXPECT_EQ(lists_.apply(std::vector<std::string>{"a.example"}), "denied");
  // The list counts as handled even though its write failed, so the same request returns no error
  // and does not reach the recorder again.
  EXPECT_EQ(lists_.apply(std::vector<std::string>{"a.example"}), std::nullopt);
  EXPECT_EQ(policies_.lists.size(), 1u);
}

}  // namespace
}  // namespace tarnwick_agent
