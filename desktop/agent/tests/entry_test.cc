/*
 * Runs agent_main with one argument list after another in a scratch folder and checks its exit
 * code, its error text and the files and tool calls it leaves behind. The fixture fills a
 * ServiceEnvironment with scratch paths and with small shell scripts in place of the system
 * programs. These scripts append to one shared call log, so a test can check which tools ran and
 * in what order. State carries over between runs within a test, and several tests use this to
 * check a second run on top of the first.
 */
#include "desktop/agent/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/agent/logger.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using tarnwick_platform::testing_support::file_text;

// An agent whose every place and system program lies in a scratch folder;
// the stand-ins for systemctl, resolvectl and nft log their arguments.
class AgentMainTest : public testing::Test {
 protected:
  AgentMainTest() {
    // Neither the data folder nor a program at the nmcli path is created here: the agent has to
    // make the folder itself and get by without the tool.
    environment_.paths.data_folder = dir_ / "data";
    environment_.paths.service_manager = {dir_ / "units", stand_in("systemctl")};
    environment_.paths.network_tools = {.resolvectl = stand_in("resolvectl"),
                                        .nmcli = (dir_ / "no-nmcli").string(),
                                        .nft = stand_in("nft"),
                                        .resolv_conf = dir_ / "resolv.conf"};
    environment_.executable = "/opt/tarnwick/tarnwick-agent";
    fs::create_directory(dir_ / "units");
  }
  // This body runs before the members are destroyed, so the agent's logger is uninstalled while
  // dir_ still exists.
  ~AgentMainTest() override { install_logger(nullptr); }

  // Called with "delete table inet tarnwick", the script for nft appends "nft delete table inet
  // tarnwick" to the call log. Its exit status is that of echo, so the tool appears to succeed.
  std::string stand_in(const std::string& name) {
    fs::path script = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\necho " << name << " \"$@\" >> '" << calls_.string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  // Clears the error text first, so err_ holds the output of the latest run alone.
  int run(const std::vector<std::string>& args) {
    err_.str("");
    return agent_main(args, environment_, err_);
  }

  tarnwick_platform::testing_support::ScratchDir dir_;
  fs::path calls_ = dir_ / "calls.log";
  ServiceEnvironment environment_;
  std::ostringstream err_;
};

// The verbs cover no argument, wrong case, an unsupported word, an empty word and a longer word
// that begins with a valid verb. Even these runs open the log, which stays empty.
TEST_F(AgentMainTest, AnyOtherVerbPrintsTheUsageLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"Service"}, {"uninstall"}, {""}, {"install-now"}}) {
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(err_.str(), "uso: tarnwick-agent (service|install|restore-dns)\n");
  }
  EXPECT_TRUE(fs::is_directory(environment_.paths.log_folder()));
  EXPECT_EQ(file_text(environment_.paths.log_file()), "");
  EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(AgentMainTest, InstallTwiceFailsTheSecondTime) {
  EXPECT_EQ(run({"install", "ignored"}), 0);
  EXPECT_EQ(err_.str(), "");
  fs::path unit = dir_ / "units" / "tarnwick.service";
  std::string installed = file_text(unit);
  EXPECT_NE(installed.find("ExecStart=\"/opt/tarnwick/tarnwick-agent\" \"service\"\n"),
            std::string::npos);
  EXPECT_NE(installed.find("Description=Enforces your daily goals. It cannot be stopped without "
                           "administrator privileges.\n"),
            std::string::npos);

  // With another executable path, a second install that rewrote the unit would change its text,
  // and the comparison with `installed` would fail.
  environment_.executable = "/elsewhere/tarnwick-agent";
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(err_.str(), "service installation: File exists\n");
  EXPECT_EQ(file_text(unit), installed);
  EXPECT_EQ(file_text(calls_),
            "systemctl daemon-reload\nsystemctl enable --now tarnwick.service\n");
}

TEST_F(AgentMainTest, RestoreDnsUndoesEverythingWhateverFails) {
  fs::create_directories(environment_.paths.data_folder);
  fs::path upstream = environment_.paths.upstream_file();
  std::ofstream(upstream) << "192.0.2.53\n";
  // Removing a file needs write permission on its folder, not on the file, so a read-only upstream
  // file must still go.
  chmod(upstream.c_str(), 0444);
  EXPECT_EQ(run({"restore-dns"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(fs::exists(upstream));
  std::string calls = file_text(calls_);
  EXPECT_NE(calls.find("resolvectl revert lo\n"), std::string::npos);
  // Both lines are in one search text, so the nft call has to follow the cache flush directly.
  EXPECT_NE(calls.find("resolvectl flush-caches\nnft delete table inet tarnwick\n"),
            std::string::npos);

  EXPECT_EQ(run({"restore-dns"}), 0);  // nothing left to undo
}

TEST_F(AgentMainTest, TheLogKeepsItsContentAndItsAbsenceStopsNothing) {
  fs::create_directories(environment_.paths.log_folder());
  std::ofstream(environment_.paths.log_file()) << "from before\n";
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(file_text(environment_.paths.log_file()), "from before\n");

  fs::remove(environment_.paths.log_file());
  // A folder in the log file's place cannot be opened for writing, not even by root, so the next
  // two runs have no log file.
  fs::create_directory(environment_.paths.log_file());
  EXPECT_EQ(run({"install"}), 0);
  EXPECT_EQ(run({"bogus"}), 0);
  EXPECT_EQ(err_.str(), kUsageLine);
}

}  // namespace
}  // namespace tarnwick_agent
