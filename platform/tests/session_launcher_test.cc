/*
 * Checks the arguments that start a program through a signed-in user's service manager, and what
 * happens when nobody is signed in.
 */
#include "platform/session_launcher.h"

#include <gtest/gtest.h>

namespace tarnwick_platform {
namespace {

TEST(UserManagerLaunchArgs, StartsTheProgramAsTheSessionsUser) {
  const auto args = user_manager_launch_args({"alice", "user"}, "/opt/tarnwick dir/tarnwick-app",
                                             {"--background"});
  ASSERT_TRUE(args);
  // The "--" ends the options, so the program's path and its own --background are not read as
  // options of the launching command.
  EXPECT_EQ(*args,
            (std::vector<std::string>{"--user", "--machine=alice@.host", "--quiet", "--collect",
                                      "--", "/opt/tarnwick dir/tarnwick-app", "--background"}));
}

TEST(UserManagerLaunchArgs, ASignInScreenIsNobody) {
  const auto args = user_manager_launch_args({"lightdm", "greeter"}, "/opt/app", {});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "nobody is signed in at the console");
}

TEST(LogindSessionLauncher, WithoutAConsoleSessionStartsNothing) {
  if (LogindSessionLauncher::active_console_session()) {
    GTEST_SKIP() << "someone is signed in at this machine's console";
  }
  LogindSessionLauncher launcher;
  // Having no session is no error: the launch reports success with nothing started.
  EXPECT_TRUE(launcher.launch("/bin/false", {}));
}

}  // namespace
}  // namespace tarnwick_platform
