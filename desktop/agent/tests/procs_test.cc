/*
 * Checks how a Windows program's path and signer lead to a verdict on whether it may run. The path
 * yields the package family, the app ids and the flags for system and own programs;
 * classify_process weighs these facts against the day's state and the ids allowed in it. The first
 * tests take the steps one at a time, the verdict table runs them together, and the last two fill
 * the facts by hand.
 */
#include "desktop/agent/procs.h"

#include <gtest/gtest.h>

namespace tarnwick_agent {
namespace {

constexpr const char* kWindows = "C:\\Windows";
constexpr const char* kInstall = "C:\\Program Files\\Tarnwick";

TEST(LoweredPath, LowersUnicodeAndReplacesInvalidBytes) {
  // ß is lower case already and stays, and both capital sigmas become σ, not the word-ending ς.
  EXPECT_EQ(lowered_path("C:\\ÄÖÜ\\Straße\\ΣΑΣ.EXE"), "c:\\äöü\\straße\\σασ.exe");
  // The literals are split because b is a hexadecimal digit and would be read as part of the
  // escape before it. The byte FF is not valid UTF-8 and becomes U+FFFD, whose UTF-8 form is EF BF
  // BD.
  EXPECT_EQ(lowered_path("C:\\a\xff"
                         "b"),
            "c:\\a\xEF\xBF\xBD"
            "b");
  // C3 opens a two-byte sequence; cut off after it, the text gives one replacement character.
  EXPECT_EQ(lowered_path("\xC3"), "\xEF\xBF\xBD");
}

struct ProtectedCase {
  const char* path;
  bool is_protected;
};

class ProtectedSystemPath : public testing::TestWithParam<ProtectedCase> {};

TEST_P(ProtectedSystemPath, FollowsTheWindowsFolderAndItsOpenSubfolders) {
  const std::string lowered = lowered_path(GetParam().path);
  EXPECT_EQ(protected_system_path(lowered, lowered_path(kWindows)), GetParam().is_protected)
      << GetParam().path;
}

// A path must go on past the Windows folder with a backslash, so C:\WindowsOld and C:\Windows
// alone are not protected. An open subfolder does not open its parent: System32\Microsoft\Crypto
// is open, a file right in System32\Microsoft is protected.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProtectedSystemPath,
    testing::Values(ProtectedCase{"C:\\Windows\\System32\\notepad.exe", true},
                    ProtectedCase{"C:\\WINDOWS\\explorer.exe", true},
                    ProtectedCase{"C:\\Windows\\SysWOW64\\cmd.exe", true},
                    ProtectedCase{"C:\\Windows\\Temp\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\Tasks\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\Tracing\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\Registration\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\System32\\Tasks\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\SysWOW64\\Tasks\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\System32\\spool\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\System32\\Microsoft\\Crypto\\x.exe", false},
                    ProtectedCase{"C:\\Windows\\System32\\Microsoft\\x.exe", true},
                    ProtectedCase{"C:\\WindowsOld\\x.exe", false},
                    ProtectedCase{"C:\\Windows", false},
                    ProtectedCase{"D:\\Windows\\System32\\notepad.exe", false}));

struct FamilyCase {
  const char* path;
  std::optional<std::string> family;
};

class PackageFamilyName : public testing::TestWithParam<FamilyCase> {};

TEST_P(PackageFamilyName, NeedsExactlyFivePieces) {
  EXPECT_EQ(package_family_name(lowered_path(GetParam().path)), GetParam().family)
      << GetParam().path;
}

// The package folder's name must split at its underscores into five pieces, of which the first and
// last make the family. The Calculator's are its name, 11.2307.4.0, x64, an empty one and
// 8wekyb3d8bbwe. One underscore before the last piece gives four pieces, three give six, and both
// fail. The folder needs no file after it, but it must lie in WindowsApps.
INSTANTIATE_TEST_SUITE_P(
    Paths, PackageFamilyName,
    testing::Values(
        FamilyCase{"C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2307.4.0_x64__"
                   "8wekyb3d8bbwe\\CalculatorApp.exe",
                   "microsoft.windowscalculator_8wekyb3d8bbwe"},
        FamilyCase{"C:\\Program Files\\WindowsApps\\Name_1.0_x64_8wekyb3d8bbwe\\a.exe",
                   std::nullopt},
        FamilyCase{"C:\\Program Files\\WindowsApps\\Name_1.0_x64___8wekyb3d8bbwe\\a.exe",
                   std::nullopt},
        FamilyCase{"C:\\Program Files\\WindowsApps\\Name_1.0_x64__pub", "name_pub"},
        FamilyCase{"C:\\Program Files\\Apps\\Name_1.0_x64__pub\\a.exe", std::nullopt}));

TEST(WindowsFacts, BuildsPackageAndSignerIdsInOrder) {
  const ProcessFacts store = windows_process_facts(
      "C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2307.4.0_x64__"
      "8wekyb3d8bbwe\\CalculatorApp.exe",
      kWindows, kInstall, std::string("Microsoft Corporation"));
  EXPECT_EQ(store.app_ids,
            (std::vector<std::string>{"windows:pfn:microsoft.windowscalculator_8wekyb3d8bbwe",
                                      "windows:exe:Microsoft Corporation|calculatorapp.exe"}));

  const ProcessFacts unsigned_program =
      windows_process_facts("C:\\Users\\me\\x.exe", kWindows, kInstall, std::nullopt);
  // With neither a package nor a signer there is nothing to build an id from, so no allow list can
  // match such a program.
  EXPECT_TRUE(unsigned_program.app_ids.empty());
  EXPECT_FALSE(unsigned_program.system_program);
  EXPECT_FALSE(unsigned_program.own_program);
}

TEST(WindowsFacts, OwnProgramsNeedTheInstallFolderFollowedByABackslash) {
  EXPECT_TRUE(windows_process_facts("c:\\program files\\TARNWICK\\tarnwick-app.exe", kWindows,
                                    kInstall, std::nullopt)
                  .own_program);
  // Starts with the install folder's text, but a 2 follows where the backslash must be.
  EXPECT_FALSE(
      windows_process_facts("C:\\Program Files\\Tarnwick2\\x.exe", kWindows, kInstall, std::nullopt)
          .own_program);
}

TEST(SameAppId, IgnoresAsciiCaseOnlyAndNeedsEqualLength) {
  EXPECT_TRUE(same_app_id("windows:exe:Microsoft Corporation|winword.exe",
                          "WINDOWS:EXE:microsoft corporation|WinWord.EXE"));
  EXPECT_FALSE(same_app_id("windows:exe:Microsoft Corporation|winword.exe",
                           "windows:exe:Microsoft  Corporation|winword.exe"));
  EXPECT_FALSE(same_app_id("windows:exe:Microsoft Corporation|winword.exe",
                           "windows:exe:Microsoft Corporation|winword.exe "));
  EXPECT_FALSE(same_app_id("windows:exe:Microsoft Corporation|winword", "windows:exe:Microsoft"));
  // Both letters take two bytes in UTF-8, so the lengths agree and it is the non-ASCII case that
  // keeps them apart.
  EXPECT_FALSE(same_app_id("ä", "Ä"));
}

// `name` becomes part of the test's name, so it must be unique in the table and hold just letters,
// digits and underscores.
struct VerdictCase {
  const char* name;
  const char* path;
  std::optional<std::string> signer;
  EnforcingState state;
  Verdict verdict;
};

class ClassifyWindowsProgram : public testing::TestWithParam<VerdictCase> {};

TEST_P(ClassifyWindowsProgram, FollowsTheDayStateAndTheLists) {
  // The capitals differ from those in the facts, where file and family names are lowered, so a
  // match needs a comparison that ignores case.
  const std::vector<std::string> essential = {
      "windows:exe:Microsoft Corporation|WINWORD.EXE",
      "windows:pfn:Microsoft.WindowsCalculator_8wekyb3d8bbwe"};
  const std::vector<std::string> focus = {"windows:exe:Mozilla Corporation|firefox.exe"};
  const VerdictCase& c = GetParam();
  const ProcessFacts facts = windows_process_facts(c.path, kWindows, kInstall, c.signer);
  EXPECT_EQ(classify_process(facts, c.state, allowed_app_ids(c.state, essential, focus)),
            c.verdict);
}

// On neither list above, so where it runs, it is by the messaging exception for its package
// family.
constexpr const char* kWhatsApp =
    "C:\\Program Files\\WindowsApps\\5319275A.WhatsAppDesktop_2.2400.0.0_x64__cv1g1gvanyjgmk\\"
    "WhatsApp.exe";
constexpr const char* kCalculator =
    "C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2307.4.0_x64__8wekyb3d8bbwe\\"
    "CalculatorApp.exe";
constexpr const char* kWord = "C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE";
constexpr const char* kFirefox = "C:\\Program Files\\Mozilla Firefox\\firefox.exe";
const std::optional<std::string> kMicrosoft = "Microsoft Corporation";
const std::optional<std::string> kMozilla = "Mozilla Corporation";

// Notepad runs even in sleep because its path is protected. The winword.exe in System32\Tasks is
// not protected, yet its signer and file name make an id on the essential list, so it runs. Word
// shows that this list counts when locked but not in sleep, Firefox that the focus list counts in
// focus but not when locked. WhatsApp's exception holds in locked and focus and ends in sleep.
INSTANTIATE_TEST_SUITE_P(
    Programs, ClassifyWindowsProgram,
    testing::Values(
        VerdictCase{"notepad_locked", "C:\\Windows\\System32\\notepad.exe", std::nullopt,
                    EnforcingState::locked, Verdict::runs},
        VerdictCase{"notepad_sleep", "C:\\Windows\\System32\\notepad.exe", std::nullopt,
                    EnforcingState::sleep, Verdict::runs},
        VerdictCase{"windows_temp_unsigned", "C:\\Windows\\Temp\\x.exe", std::nullopt,
                    EnforcingState::locked, Verdict::blocked},
        VerdictCase{"windows_tasks_allowed", "C:\\Windows\\System32\\Tasks\\winword.exe",
                    kMicrosoft, EnforcingState::locked, Verdict::runs},
        VerdictCase{"windows_old_unsigned", "C:\\WindowsOld\\x.exe", std::nullopt,
                    EnforcingState::locked, Verdict::blocked},
        VerdictCase{"own_app_sleep", "C:\\Program Files\\Tarnwick\\tarnwick-app.exe", std::nullopt,
                    EnforcingState::sleep, Verdict::runs},
        VerdictCase{"word_locked", kWord, kMicrosoft, EnforcingState::locked, Verdict::runs},
        VerdictCase{"word_other_signer", kWord, std::string("Microsoft  Corporation"),
                    EnforcingState::locked, Verdict::blocked},
        VerdictCase{"word_sleep", kWord, kMicrosoft, EnforcingState::sleep, Verdict::blocked},
        VerdictCase{"calculator_locked", kCalculator, std::nullopt, EnforcingState::locked,
                    Verdict::runs},
        VerdictCase{"firefox_locked", kFirefox, kMozilla, EnforcingState::locked, Verdict::blocked},
        VerdictCase{"firefox_focus", kFirefox, kMozilla, EnforcingState::focus, Verdict::runs},
        VerdictCase{"unsigned_locked", "C:\\Users\\me\\Downloads\\tool.exe", std::nullopt,
                    EnforcingState::locked, Verdict::blocked},
        VerdictCase{"unsigned_focus", "C:\\Users\\me\\Downloads\\tool.exe", std::nullopt,
                    EnforcingState::focus, Verdict::blocked},
        VerdictCase{"whatsapp_locked", kWhatsApp, std::nullopt, EnforcingState::locked,
                    Verdict::runs},
        VerdictCase{"whatsapp_focus", kWhatsApp, std::nullopt, EnforcingState::focus,
                    Verdict::runs},
        VerdictCase{"whatsapp_sleep", kWhatsApp, std::nullopt, EnforcingState::sleep,
                    Verdict::blocked}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

TEST(ClassifyProcess, MessagingExceptionNeedsTheWholeFamilyName) {
  ProcessFacts facts;
  // One letter short of the family name that is excepted. The allow list is empty and no other
  // fact is set, so the verdict hangs on this field.
  facts.package_family = "5319275a.whatsappdesktop_cv1g1gvanyjgm";
  EXPECT_EQ(classify_process(facts, EnforcingState::locked, {}), Verdict::blocked);
  facts.package_family = "5319275a.whatsappdesktop_cv1g1gvanyjgmk";
  EXPECT_EQ(classify_process(facts, EnforcingState::locked, {}), Verdict::runs);
}

TEST(ClassifyProcess, LinuxIdsMatchTheSameWay) {
  ProcessFacts facts;
  facts.app_ids = {"linux:flatpak:org.mozilla.firefox"};
  EXPECT_EQ(classify_process(facts, EnforcingState::locked, {"linux:flatpak:org.mozilla.Firefox"}),
            Verdict::runs);
  // Replaces the first id. The file name soffice.bin agrees, the part before the bar does not, and
  // the whole id has to match.
  facts.app_ids = {"linux:exe:libreoffice-writer|soffice.bin"};
  EXPECT_EQ(
      classify_process(facts, EnforcingState::locked, {"linux:exe:libreoffice-core|soffice.bin"}),
      Verdict::blocked);
}

}  // namespace
}  // namespace tarnwick_agent
