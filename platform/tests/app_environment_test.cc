#include "platform/app_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick_platform {
namespace {

TEST(AppEnvironmentTest, KeepsWhatTheSessionNeedsAndNothingThatLoadsCode) {
  struct Case {
    const char* entry;
    bool kept;
  };
  const Case cases[] = {
      {"DISPLAY=:0", true},
      {"WAYLAND_DISPLAY=wayland-0", true},
      {"XAUTHORITY=/run/user/1000/gdm/Xauthority", true},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", true},
      {"XDG_RUNTIME_DIR=/run/user/1000", true},
      {"HOME=/home/minor", true},
      {"LANG=fr_FR.UTF-8", true},
      {"LANGUAGE=fr:en", true},
      {"LC_TIME=en_GB.UTF-8", true},
      {"GTK_IM_MODULE=ibus", true},
      {"XMODIFIERS=@im=ibus", true},
      {"AT_SPI_BUS_ADDRESS=unix:path=/run/user/1000/at-spi/bus", true},
      {"HOME=", true},
      // Code of the user's choice, a door into the page, or unknown.
      {"LD_PRELOAD=/home/minor/hook.so", false},
      {"GTK_MODULES=/home/minor/hook.so", false},
      {"GTK3_MODULES=hook", false},
      {"GTK_PATH=/home/minor", false},
      {"GIO_EXTRA_MODULES=/home/minor", false},
      {"GDK_PIXBUF_MODULE_FILE=/home/minor/loaders.cache", false},
      {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9222", false},
      {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222", false},
      {"GTK_DEBUG=interactive", false},
      {"PATH=/usr/bin", false},
      {"XDG_CONFIG_HOME=/home/minor/.config", false},
      {"SOMETHING_NEW=1", false},
      // A locale read from a file, and names the list does not hold exactly.
      {"LANG=/home/minor/locale", false},
      {"LC_ALL=../../home/minor/locale", false},
      {"LANGUAGE=fr:/home/minor", false},
      {"display=:0", false},
      {"DISPLAY", false},
      {"=:0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_kept_variable(c.entry), c.kept) << c.entry;
  }
}

TEST(AppEnvironmentTest, KeepsTheFirstEntryOfANameAsTheCLibraryReadsIt) {
  const char* environment[] = {"PATH=/usr/bin", "DISPLAY=:0",  "LD_PRELOAD=x.so",
                               "DISPLAY=:1",    "LANG=/tmp/l", "LANG=C.UTF-8",
                               "HOME=/root",    "LC_ALL=C",    nullptr};
  // A name whose first entry is not kept is not kept at all: getenv would
  // read that one.
  EXPECT_THAT(kept_variables(environment),
              ::testing::ElementsAre("DISPLAY=:0", "HOME=/root", "LC_ALL=C"));
}

}  // namespace
}  // namespace tarnwick_platform
