/*
 * Covers what the agent needs to run under systemd: quoting words for a unit file, writing and
 * installing the unit, reacting to SIGTERM, and the notices to the service manager. Installation
 * never reaches the real systemd: ServiceManager points at a scratch unit folder and at a script
 * that logs its arguments and exits as told, so the log shows which commands ran and in what
 * order. The last two tests act on the test process itself, through its signals and its
 * environment.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/tests/eventually.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::file_text;

TEST(SystemdQuote, KeepsEveryCharacterLiteral) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // systemd expands % and $ even inside double quotes, so both are doubled. Control characters
  // become \x escapes, while the bytes of UTF-8 letters stay as they are. An empty word keeps its
  // quotes, or it would vanish from the command line.
  for (const auto& c : std::vector<Case>{
           {"/usr/lib/tarnwick/tarnwick-agent", "\"/usr/lib/tarnwick/tarnwick-agent\""},
           {"", "\"\""},
           {"/opt/my app/a\"b\\c", "\"/opt/my app/a\\\"b\\\\c\""},
           {"100%$HOME", "\"100%%$$HOME\""},
           {"line\nbreak\x7f", "\"line\\x0abreak\\x7f\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
       }) {
    EXPECT_EQ(systemd_quote(c.word), c.quoted) << c.word;
  }
}

ServiceUnit agent_unit(const fs::path& executable) {
  return {"tarnwick", "Enforces your daily goals. 100% sure.", executable, {"service"}};
}

TEST(UnitFileText, DescribesANotifyServiceThatRefusesManualStops) {
  // Each word of ExecStart is quoted, so the space in the path does not split it; the description
  // is not quoted, but its percent sign is doubled. The two StartLimit settings let systemd start
  // a failing service four times within 60 seconds before it gives up.
  EXPECT_EQ(unit_file_text(agent_unit("/opt/tarn wick/tarnwick-agent")),
            "[Unit]\n"
            "Description=Enforces your daily goals. 100%% sure.\n"
            "RefuseManualStop=yes\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=4\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/tarn wick/tarnwick-agent\" \"service\"\n"
            "Restart=on-failure\n"
            "RestartSec=1\n"
            "LimitNOFILE=65536\n"
            "UMask=0077\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// A scratch unit folder and a stand-in for systemctl that logs its
// arguments and exits with the code the test chooses.
class InstallServiceTest : public testing::Test {
 protected:
  InstallServiceTest() {
    fs::create_directory(units_);
    set_systemctl_exit(0, "");
  }

  // Rewrites the whole script, so a test can change the outcome between two installs. The message
  // goes to standard error, where an empty one still leaves a blank line.
  void set_systemctl_exit(int code, const std::string& message) {
    fs::path script = dir_ / "systemctl";
    std::ofstream(script, std::ios::trunc)
        << "#!/bin/sh\necho \"$@\" >> '" << log_.string() << "'\n"
        << "echo '" << message << "' >&2\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  ServiceManager manager() const { return {units_, (dir_ / "systemctl").string()}; }

  // Must stay first: units_ and log_ are built from it, and unit_file_ from units_.
  testing_support::ScratchDir dir_;
  fs::path units_ = dir_ / "units";
  fs::path log_ = dir_ / "systemctl.log";
  fs::path unit_file_ = units_ / "tarnwick.service";
};

TEST_F(InstallServiceTest, WritesTheUnitThenReloadsAndStartsIt) {
  ServiceUnit unit = agent_unit("/opt/tarnwick/tarnwick-agent");
  ASSERT_TRUE(install_service(unit, manager()));
  EXPECT_EQ(file_text(unit_file_), unit_file_text(unit));
  EXPECT_EQ(fs::status(unit_file_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);
  // The order matters: systemd has to read the new unit file before it is asked to enable and
  // start the unit.
  EXPECT_EQ(file_text(log_), "daemon-reload\nenable --now tarnwick.service\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(units_), {}), 1);
}

TEST_F(InstallServiceTest, ASecondInstallFailsAndChangesNothing) {
  ASSERT_TRUE(install_service(agent_unit("/opt/first/tarnwick-agent"), manager()));
  std::string first = file_text(unit_file_);
  auto second = install_service(agent_unit("/opt/second/tarnwick-agent"), manager());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "File exists");
  EXPECT_EQ(file_text(unit_file_), first);
  // Still only the first install's two commands: the second one stopped before it called
  // systemctl.
  EXPECT_EQ(file_text(log_), "daemon-reload\nenable --now tarnwick.service\n");
}

TEST_F(InstallServiceTest, ASystemctlFailureIsReportedAndTheUnitStays) {
  set_systemctl_exit(1, "Failed to enable unit: boom");
  auto result = install_service(agent_unit("/opt/tarnwick/tarnwick-agent"), manager());
  ASSERT_FALSE(result.has_value());
  // The error names the command that failed and carries its standard error; enable is not tried
  // after it.
  EXPECT_EQ(result.error(), "systemctl daemon-reload: Failed to enable unit: boom");
  EXPECT_TRUE(fs::exists(unit_file_));

  set_systemctl_exit(4, "");
  // The unit left by the failed install would make the next one end with "File exists" before it
  // reached systemctl.
  fs::remove(unit_file_);
  EXPECT_EQ(install_service(agent_unit("/x"), manager()).error(),
            "systemctl daemon-reload: exit code 4");
}

TEST_F(InstallServiceTest, AMissingUnitFolderFails) {
  ServiceManager missing{dir_ / "nowhere", manager().systemctl};
  EXPECT_EQ(install_service(agent_unit("/x"), missing).error(), "No such file or directory");
  // No log means that systemctl was not called: writing the unit comes first, and its failure ends
  // the install.
  EXPECT_FALSE(fs::exists(log_));
}

TEST(WatchForTermination, SigtermCallsTheHandlerInsteadOfEndingTheProcess) {
  std::atomic<int> calls{0};
  watch_for_termination([&] { ++calls; });
  // SIGTERM is sent twice to show that the handler stays in place after the first signal. The wait
  // allows for a handler that runs a little later, on whichever thread.
  for (int expected = 1; expected <= 2; ++expected) {
    kill(getpid(), SIGTERM);
    eventually([&] { return calls >= expected; });
    EXPECT_EQ(calls, expected);
  }
}

TEST(Notify, DoesNothingOutsideSystemd) {
  // systemd names its socket in this variable; without it there is nobody to tell, and both calls
  // must simply return.
  unsetenv("NOTIFY_SOCKET");
  notify_ready();
  notify_stopping();
}

}  // namespace
}  // namespace tarnwick_platform
