/*
 * Tests how running processes are found and named as apps, from the package lists and desktop
 * entries up to the process source that uses both. The first tests feed parsers and indexes with
 * text and scratch files. The later ones start real children, take a snapshot, pick an entry by
 * its process id and pass it to identify(), which tells the app ids and whether the program
 * belongs to the system. Children ends what a test leaves running. The last tests compare a source
 * kept up to date by process events with one that reads /proc at each listing.
 */
#include "platform/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "platform/desktop_entries.h"
#include "platform/package_owners.h"
#include "platform/process_events.h"
#include "platform/tests/namespaces.h"
#include "platform/tests/scratch_dir.h"

extern char** environ;

namespace tarnwick_platform {
namespace {

namespace fs = std::filesystem;

class TempFolder : public testing_support::ScratchDir {
 public:
  // Makes the missing parent folders, so a test can write "info/tool.list" straight away, and
  // replaces a file already there. The stream is a temporary, closed at the end of its statement,
  // so the file is complete on return.
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path() / relative).parent_path());
    std::ofstream(path() / relative) << text;
  }
  // A file that can be run, as programs and their scripts are.
  std::string write_program(const fs::path& relative) const {
    write(relative, "#!/bin/sh\n");
    // Adds the owner's execute bit and keeps the other permissions. Without that bit the package
    // index would leave the file out.
    fs::permissions(path() / relative, fs::perms::owner_exec, fs::perm_options::add);
    return (path() / relative).string();
  }
};

TEST(PackageOwners, ResolvesListedFoldersAndDropsTheArchitecture) {
  TempFolder temp;
  temp.write_program("real/bin/tool");
  const std::string library = temp.write_program("lib/libthing.so.1");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "alias");
  const std::string alias = (temp.path() / "alias").string();
  // The list names the program through the link, as a package may list /bin/x where /bin links to
  // /usr/bin. The lookup below uses the real path, so the index has to resolve the folder.
  temp.write("info/tool.list", alias + "\n" + alias + "/bin\n" + alias + "/bin/tool\n");
  // The package name is what stands before the colon: "libthing:amd64.list" gives "libthing".
  temp.write("info/libthing:amd64.list", library + "\n");
  // This program can be run but is named in a file that does not end in ".list", so it must stay
  // without an owner.
  temp.write("info/tool.md5sums", "0 " + temp.write_program("not/a/list") + "\n");

  PackageOwners owners(temp.path() / "info");
  EXPECT_EQ(owners.owner((temp.path() / "real/bin/tool").string()), "tool");
  EXPECT_EQ(owners.owner(library), "libthing");
  EXPECT_EQ(owners.owner((temp.path() / "not/a/list").string()), std::nullopt);
  EXPECT_EQ(owners.owner((temp.path() / "real/bin/other").string()), std::nullopt);
}

// The index keeps what a running program's path or a launcher script can
// name, and nothing of the many other files the lists hold.
TEST(PackageOwners, KeepsOnlyFilesThatCanBeRun) {
  TempFolder temp;
  const std::string program = temp.write_program("bin/program");
  temp.write("share/readme", "text");
  fs::create_symlink(program, temp.path() / "bin/link");
  struct Case {
    const char* name;
    fs::path path;
    bool known;
  };
  // The one list below names all five paths, so a path is left out for what it is on disk and not
  // because it was not listed. "bin/gone" is never made.
  const Case cases[] = {
      {"a file with an execute bit", program, true},
      {"a file without one", temp.path() / "share/readme", false},
      {"a link to a program", temp.path() / "bin/link", false},
      {"a folder", temp.path() / "bin", false},
      {"a listed file that is gone", temp.path() / "bin/gone", false},
  };
  std::string list;
  for (const Case& c : cases) {
    list += c.path.string() + "\n";
  }
  temp.write("info/pkg.list", list);
  PackageOwners owners(temp.path() / "info");
  for (const Case& c : cases) {
    EXPECT_EQ(owners.owner(c.path.string()).has_value(), c.known) << c.name;
  }
}

TEST(PackageOwners, ReadsTheListsAgainOnlyWhenTheFolderChanges) {
  TempFolder temp;
  temp.write("info/a.list", temp.write_program("a/run") + "\n");
  const std::string b = temp.write_program("b/run");
  PackageOwners owners(temp.path() / "info");
  EXPECT_EQ(owners.owner(b), std::nullopt);

  // Adding b.list changes the folder after the index was built. The lookup still answers from the
  // old index, and the new owner appears once refresh_if_changed has seen the change.
  temp.write("info/b.list", b + "\n");
  EXPECT_EQ(owners.owner(b), std::nullopt) << "read without a refresh";
  owners.refresh_if_changed();
  EXPECT_EQ(owners.owner(b), "b");
}

TEST(PackageOwners, KnowsTheSystemsOwnPrograms) {
  PackageOwners owners;
  // The path is made canonical because /bin may be a link. The test needs a system whose package
  // lists give sleep to coreutils.
  EXPECT_EQ(owners.owner(fs::canonical("/bin/sleep").string()), "coreutils");
}

// Quotes are removed and a backslash inside them keeps the next character, so the third case
// yields /opt/a"b. A bare name is looked up among the installed programs, and one that is not
// found, like a blank line, gives an empty string.
TEST(ExecProgram, TakesTheFirstWordUnquoted) {
  EXPECT_EQ(exec_program("/usr/bin/chromium %U"), "/usr/bin/chromium");
  EXPECT_EQ(exec_program("\"/opt/my app/run\" --x"), "/opt/my app/run");
  EXPECT_EQ(exec_program("\"/opt/a\\\"b\""), "/opt/a\"b");
  EXPECT_EQ(exec_program("sleep 1"), "/usr/bin/sleep");
  EXPECT_EQ(exec_program("no-such-program-anywhere"), "");
  EXPECT_EQ(exec_program("   "), "");
}

TEST(DesktopEntries, CountsListedEntriesAndTheirScriptsPackages) {
  TempFolder temp;
  // What ties /opt/pkg/real to an entry is this script: a desktop entry starts it, the package
  // "pkg" owns it, and its text runs that program. No entry names /opt/pkg/real itself.
  temp.write("bin/wrapper", "#!/bin/sh\nexec /opt/pkg/real\n");
  fs::permissions(temp.path() / "bin/wrapper", fs::perms::owner_exec, fs::perm_options::add);
  // The literal is split because E is a hexadecimal digit: in one piece, "\x7fE" would be read as
  // a single, longer escape.
  temp.write("bin/hidden",
             "\x7f"
             "ELF");
  temp.write("info/pkg.list", (temp.path() / "bin/wrapper").string() + "\n");
  const std::string bin = (temp.path() / "bin").string();
  // The second Exec belongs to an action's group, so /usr/bin/env must not count as launched by
  // this entry.
  temp.write("apps/wrapper.desktop", "[Desktop Entry]\nType=Application\nExec=" + bin +
                                         "/wrapper %U\n[Desktop Action new]\nExec=/usr/bin/env\n");
  // Placed one folder deeper to show that subfolders are searched too.
  temp.write("apps/sub/sleep.desktop", "[Desktop Entry]\nExec=sleep 10\n");
  temp.write("apps/hidden.desktop", "[Desktop Entry]\nExec=" + bin + "/hidden\nNoDisplay=true\n");

  PackageOwners owners(temp.path() / "info");
  // The second folder does not exist; it has to be passed over without hiding the entries of the
  // first.
  DesktopEntries entries({temp.path() / "apps", temp.path() / "missing"}, owners);
  EXPECT_TRUE(entries.launches(bin + "/wrapper", "pkg", 0));
  EXPECT_TRUE(entries.launches("/opt/pkg/real", "pkg", 0))
      << "launched through its package's script";
  EXPECT_TRUE(entries.launches(fs::canonical("/usr/bin/sleep").string(), "coreutils", 0));
  EXPECT_FALSE(entries.launches(bin + "/hidden", std::nullopt, 0));
  EXPECT_FALSE(entries.launches("/usr/bin/env", "coreutils", 0)) << "actions are not the entry";
}

// Runs `work` in a child process and tells whether it ended within three
// seconds. A reader that blocks on a FIFO or reads /dev/zero without end is
// killed there instead of hanging or exhausting this process.
bool finishes_in_time(const std::function<void()>& work) {
  // The child works on a copy of this process's memory, so whatever `work` loads or caches is lost
  // here, and a caller that needs the result must do the work again.
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  // At most 300 rounds of 10 ms. WNOHANG makes waitpid return 0 while the child still runs.
  for (int waited_ms = 0; waited_ms < 3000; waited_ms += 10) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // A crash or an exit status other than 0 counts as not finished, though the child did end.
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return false;
}

TEST(DesktopEntries, SkipsEntriesThatBlockNeverEndOrRunOverTheLimit) {
  TempFolder temp;
  fs::create_directories(temp.path() / "apps");
  // Opening a FIFO to read blocks until somebody opens it to write, which nobody does here.
  ASSERT_EQ(::mkfifo((temp.path() / "apps/fifo.desktop").c_str(), 0600), 0);
  // This one is not an entry but the program of an ordinary entry, so it would block a reader that
  // opens the program to see whether it is a script.
  ASSERT_EQ(::mkfifo((temp.path() / "fifo_program").c_str(), 0700), 0);
  // Reading /dev/zero never reaches an end, so a reader without a size limit would fill the
  // memory.
  fs::create_symlink("/dev/zero", temp.path() / "apps/zero.desktop");
  temp.write("apps/fifo_program.desktop",
             "[Desktop Entry]\nExec=" + (temp.path() / "fifo_program").string() + "\n");
  // A real entry made longer than any entry needs by a comment.
  temp.write("apps/long.desktop",
             "[Desktop Entry]\n#" + std::string(kDesktopEntryLimit, 'x') + "\nExec=/usr/bin/env\n");
  // A good entry among the bad ones shows that they are skipped one by one and do not end the
  // search.
  temp.write("apps/sleep.desktop", "[Desktop Entry]\nExec=/usr/bin/sleep\n");

  PackageOwners owners;
  DesktopEntries entries({temp.path() / "apps"}, owners);
  const std::string sleep = fs::canonical("/usr/bin/sleep").string();
  // Asked in a child first, so that a reader that hangs fails the test. The answer stays in the
  // child, and the next line asks again in this process, which is known by then to return.
  ASSERT_TRUE(finishes_in_time([&] { entries.launches(sleep, "coreutils", 0); }))
      << "reading the entries blocked or ran away";
  EXPECT_TRUE(entries.launches(sleep, "coreutils", 0));
  // Only the overlong entry names env, with its Exec line behind more than kDesktopEntryLimit
  // bytes.
  EXPECT_FALSE(entries.launches(fs::canonical("/usr/bin/env").string(), "coreutils", 0));
}

TEST(DesktopEntries, AUsersOwnEntriesSpeakOnlyForThatUser) {
  TempFolder temp;
  temp.write("system/env.desktop", "[Desktop Entry]\nExec=/usr/bin/env\n");
  temp.write("home_b/sleep.desktop", "[Desktop Entry]\nExec=/usr/bin/sleep\n");
  PackageOwners owners;
  // The first folder carries no user id and speaks for everybody; the second belongs to user 1001.
  // So env is launched for 1000 and 1001, while sleep is launched for 1001 and neither for 1000
  // nor for root.
  DesktopEntries entries({{temp.path() / "system"}, {temp.path() / "home_b", 1001}}, owners);
  const std::string sleep = fs::canonical("/usr/bin/sleep").string();
  const std::string env = fs::canonical("/usr/bin/env").string();
  EXPECT_TRUE(entries.launches(sleep, "coreutils", 1001));
  EXPECT_FALSE(entries.launches(sleep, "coreutils", 1000));
  EXPECT_FALSE(entries.launches(sleep, "coreutils", 0));
  EXPECT_TRUE(entries.launches(env, "coreutils", 1000));
  EXPECT_TRUE(entries.launches(env, "coreutils", 1001));
}

TEST(AppIds, LinuxForms) {
  EXPECT_EQ(linux_exe_app_id("libreoffice-core", "soffice.bin"),
            "linux:exe:libreoffice-core|soffice.bin");
  EXPECT_EQ(linux_flatpak_app_id("org.mozilla.firefox"), "linux:flatpak:org.mozilla.firefox");
  EXPECT_EQ(flatpak_application_id("[Application]\nname=org.gnome.Maps\nruntime=x\n"),
            "org.gnome.Maps");
  // The name counts only in the [Application] group, and an empty one counts as none.
  EXPECT_EQ(flatpak_application_id("[Runtime]\nname=org.gnome.Platform\n"), std::nullopt);
  EXPECT_EQ(flatpak_application_id("[Application]\nname=\n"), std::nullopt);
  // Linux appends " (deleted)" to the target of /proc/<pid>/exe once the running file has been
  // removed or replaced.
  EXPECT_EQ(image_path_without_deleted_mark("/usr/bin/x (deleted)"), "/usr/bin/x");
  EXPECT_EQ(image_path_without_deleted_mark("/usr/bin/x"), "/usr/bin/x");
}

// The id lies between "app-flatpak-" and the last dash, which must be followed by digits and
// ".scope": "app-flatpak-com.example.my-app-77.scope" gives "com.example.my-app", with its own
// dash kept. The scope may be on any line and have groups below it. Another prefix, a missing
// number, "40a", an empty id or a ".service" unit gives none.
TEST(AppIds, FlatpakScopeNamesTheApplication) {
  const struct {
    const char* cgroups;
    std::optional<std::string> id;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.gnome.Maps-4012.scope\n",
       "org.gnome.Maps"},
      {"1:name=systemd:/user.slice/app-flatpak-com.example.my-app-77.scope\n0::/\n",
       "com.example.my-app"},
      {"0::/user.slice/app-flatpak-org.gnome.Maps-4012.scope/sub\n", "org.gnome.Maps"},
      {"0::/user.slice/app-gnome-org.gnome.Maps-4012.scope\n", std::nullopt},
      {"0::/user.slice/app-flatpak-org.gnome.Maps.scope\n", std::nullopt},
      {"0::/user.slice/app-flatpak-org.gnome.Maps-40a.scope\n", std::nullopt},
      {"0::/user.slice/app-flatpak--12.scope\n", std::nullopt},
      {"0::/app-flatpak-org.gnome.Maps-4012.service\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatpak_scope_application_id(c.cgroups), c.id) << c.cgroups;
  }
}

// Words are separated by zero bytes and the first is the loader itself. --preload and --argv0 take
// the next word as their value while --inhibit-cache takes none, so the second case skips three
// words and finds ./game. After "--" even a word with dashes is the program. An empty word or the
// end of the line before a program gives none.
TEST(AppIds, TheLoaderRunsTheFirstWordAfterItsOptions) {
  using namespace std::string_literals;
  // The s suffix makes strings that keep their zero bytes; a plain literal would end at the first
  // one.
  const struct {
    std::string command_line;
    std::optional<std::string> program;
  } cases[] = {
      {"/lib64/ld-linux-x86-64.so.2\0/usr/bin/tail\0-f\0/dev/null\0"s, "/usr/bin/tail"},
      {"ld.so\0--preload\0/home/a/x.so\0--inhibit-cache\0./game\0"s, "./game"},
      {"ld.so\0--argv0\0sleep\0--\0--odd-name\0"s, "--odd-name"},
      {"ld.so\0--library-path\0/home/a\0"s, std::nullopt},
      {"ld.so\0--list\0"s, std::nullopt},
      {"ld.so\0\0/usr/bin/tail\0"s, std::nullopt},
      {"ld.so"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_run_by_loader(c.command_line), c.program) << c.command_line;
  }
}

// /app/ is replaced by app-path and /usr/ by runtime-path, with the rest kept: /usr/bin/bash
// becomes <runtime-path>/bin/bash. The match covers a whole folder name, so /application/x is not
// taken for /app. Other paths have no counterpart and give none.
TEST(AppIds, FlatpakSandboxPathsLeadToTheAppsAndTheRuntimesFiles) {
  const std::string info =
      "[Application]\nname=org.gnome.Maps\n\n[Instance]\n"
      "app-path=/var/lib/flatpak/app/org.gnome.Maps/x86_64/stable/ab12/files\n"
      "runtime-path=/var/lib/flatpak/runtime/org.gnome.Platform/x86_64/45/cd34/files\n";
  const struct {
    const char* sandbox_path;
    std::optional<std::string> host_path;
  } cases[] = {
      {"/app/bin/gnome-maps",
       "/var/lib/flatpak/app/org.gnome.Maps/x86_64/stable/ab12/files/"
       "bin/gnome-maps"},
      {"/usr/bin/bash",
       "/var/lib/flatpak/runtime/org.gnome.Platform/x86_64/45/cd34/files/bin/bash"},
      {"/home/a/game", std::nullopt},
      {"/application/x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatpak_host_path(info, c.sandbox_path), c.host_path) << c.sandbox_path;
  }
  EXPECT_EQ(
      flatpak_host_path("[Application]\napp-path=/var/lib/flatpak/app/x/files\n", "/app/bin/x"),
      std::nullopt)
      << "outside [Instance]";
}

// Children that this test starts; every one still running is ended and
// reaped when the test ends.
class Children {
 public:
  ~Children() {
    // pids_ must not hold a child already waited for, since its id may by now belong to some other
    // process.
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Starts the program under another user id (the test runs as root).
  pid_t start_as(uid_t uid, const std::string& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const char* argv[] = {program.c_str(), "3600", nullptr};
      // The group goes first: once setuid has given up root, setgid to another group would be
      // refused.
      if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
        ::execv(program.c_str(), const_cast<char* const*>(argv));
      }
      ::_exit(127);
    }
    pids_.push_back(pid);
    // Returned at once, perhaps before the child has changed its user or run the program; callers
    // have to wait until the listing shows it.
    return pid;
  }
  // Starts a copy of this test that changes its root to `root` and waits:
  // a process whose files under / are whatever a user put there.
  pid_t start_in_root(const fs::path& root) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chroot(root.c_str()) == 0 && ::chdir("/") == 0) {
        // pause returns after a signal that was handled, hence the loop.
        for (;;) {
          ::pause();
        }
      }
      ::_exit(127);
    }
    pids_.push_back(pid);
    // Waits until the child has changed its root, for up to 200 rounds of 10 ms. The link shows a
    // resolved path, so `root` must hold no links itself, or the comparison never matches and the
    // full two seconds pass.
    const std::string root_link = "/proc/" + std::to_string(pid) + "/root";
    std::error_code error;
    for (int i = 0; i < 200 && fs::read_symlink(root_link, error) != root; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  }
  // glibc's posix_spawn returns after the child has run the program, or failed to, so unlike
  // start_as this leaves no time in which the child still shows as the test. The default argument
  // lets `sleep` run for an hour.
  pid_t start(const std::string& program, std::vector<std::string> args = {"3600"}) {
    // The program's name becomes argv[0]. It has to be inserted before the pointers are taken,
    // because an insertion moves the strings.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    pids_.push_back(pid);
    return pid;
  }
  // Waits for the child's end and returns the signal that ended it, or 0.
  int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Forgotten here so that the destructor does not send a signal to an id that is free again.
    std::erase(pids_, pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  std::vector<pid_t> pids_;
};

// Run as the first process of a new process namespace with its own /proc:
// starts a process under id 100 twice, and returns 0 when the two had /proc
// folders with different inode numbers, 1 when the same, 2 when the id
// could not be chosen.
int folder_inodes_of_a_reused_id() {
  // The inherited /proc still shows the old process namespace, in which id 100 is another process
  // or none. The mount does not reach the machine because the caller has made the mounts private.
  if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
    return 2;
  }
  ino_t inodes[2] = {};
  // The first child is killed and reaped before the second round; while it existed, the kernel
  // could not give out id 100 again.
  for (ino_t& inode : inodes) {
    // The kernel gives a new process the id after the last one used, so writing 99 here makes the
    // next fork get 100.
    const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const bool chosen = last >= 0 && ::write(last, "99", 2) == 2;
    ::close(last);
    const pid_t pid = chosen ? ::fork() : -1;
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    struct stat info {};
    // Checks the id as well as the folder: the write may succeed and the fork still get another
    // number, and that result would prove nothing.
    const bool seen = pid == 100 && ::stat("/proc/100", &info) == 0;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!seen) {
      return 2;
    }
    inode = info.st_ino;
  }
  return inodes[0] != inodes[1] ? 0 : 1;
}

// A full listing knows a kernel thread again by its id and the inode number
// of its /proc folder, and then reads nothing of it; that is right only while
// a later process under the same id gets a folder with another number.
TEST(ProcFolders, AProcessUnderAReusedIdHasAFolderWithAnotherInode) {
  const auto run = testing_support::run_in_namespaces(CLONE_NEWNS | CLONE_NEWPID, [] {
    // A new process namespace takes in the later children of the process that asked for it, not
    // that process itself. So the body forks once more, and this child is number 1 there.
    const pid_t first = ::fork();
    if (first == 0) {
      ::_exit(folder_inodes_of_a_reused_id());
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    // Status 2, or an end by a signal, says nothing about inode numbers. The "skip: " prefix makes
    // run_in_namespaces report the run as not made.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
      return std::string("skip: cannot choose process ids in a new namespace here");
    }
    return std::string(WEXITSTATUS(status) == 0 ? "another inode" : "the same inode");
  });
  if (!run.ran) {
    GTEST_SKIP() << run.report;
  }
  EXPECT_EQ(run.report, "another inode");
}

class LinuxProcessSourceTest : public testing::Test {
 protected:
  LinuxProcessSourceTest() {
    // A copy in the scratch folder behaves just like the packaged program but lies at a path no
    // package lists, so tests can compare a known and an unknown program.
    fs::copy_file("/usr/bin/sleep", temp_.path() / "sleep");
    fs::permissions(temp_.path() / "sleep", fs::perms::owner_all);
  }

  // Whether the process has a handler for the signal (the SigCgt mask of
  // /proc/<pid>/status, in hexadecimal, bit n-1 for signal n).
  static bool catches(pid_t pid, int signal) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("SigCgt:", 0) == 0) {
        // Skips the 7 characters of "SigCgt:"; stoull passes over the blank after them. If SIGUSR1
        // is 10, a mask of 200 in hexadecimal shifted right by 9 gives 1. A process that is gone
        // has no such file and gives false.
        return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
      }
    }
    return false;
  }

  // Whether the process is in the sleep call of the program `sleep`: the
  // first line of /proc/<pid>/syscall is the number of the call it waits in.
  static bool sleeping(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    // For a process on the processor the file says "running", which is no number, so the read
    // fails and the answer is false. A shell waiting for its own `sleep 0.05` is in a different
    // call, so it is not taken for the program it will run.
    return file >> number && number == SYS_clock_nanosleep;
  }

  // Waits for a process's state, however slowly a loaded machine gets it
  // there.
  static void wait_until(const std::function<bool()>& reached) {
    // Up to 3000 rounds of 10 ms, half a minute. Running out of time is not reported; the caller's
    // next checks have to show it.
    for (int i = 0; i < 3000 && !reached(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A shell that runs `program` in its place when sent SIGUSR1, returned
  // once its trap is set (before, the signal would end it).
  pid_t start_shell_that_execs(const std::string& program) {
    // The shell runs a trap after its foreground command has ended, so the loop sleeps in steps of
    // 0.05 seconds; one long sleep would delay the exec by its whole length. The path stands in
    // single quotes in the script and must hold none itself.
    const pid_t shell = children_.start(
        "/bin/sh", {"-c", "trap \"exec '" + program + "' 30\" USR1; while :; do sleep 0.05; done"});
    wait_until([&] { return catches(shell, SIGUSR1); });
    return shell;
  }
  // Tells the shell to run its program and returns once the kernel has
  // loaded it: /proc shows the new program while it is still being loaded,
  // and the kernel reports the exec only after.
  static void exec_and_wait(pid_t shell) {
    ::kill(shell, SIGUSR1);
    wait_until([&] { return sleeping(shell); });
  }

  std::optional<ProcessEntry> find(LinuxProcessSource& source, pid_t pid) {
    // Takes a new snapshot at every call, so calling find again is how a test makes the source
    // notice a change. The entry returned is a copy and keeps the old state.
    for (const ProcessEntry& entry : source.snapshot()) {
      if (entry.pid == static_cast<uint32_t>(pid)) {
        return entry;
      }
    }
    return std::nullopt;
  }

  TempFolder temp_;
  // Declared after temp_ and so destroyed before it: the children that run the copy have ended
  // when the folder's turn comes.
  Children children_;
  PackageOwners owners_;
};

TEST_F(LinuxProcessSourceTest, ListsOnlyOwnChildrenWithTheirProgramAndIdentity) {
  DesktopEntries no_entries({}, owners_);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, no_entries);
  const pid_t packaged = children_.start("/usr/bin/sleep");
  const pid_t copied = children_.start((temp_.path() / "sleep").string());

  const auto listed = source.snapshot();
  // The exact count shows that nothing else running on the machine gets into the listing.
  ASSERT_EQ(listed.size(), 2u);
  const auto packaged_entry = find(source, packaged);
  const auto copied_entry = find(source, copied);
  ASSERT_TRUE(packaged_entry && copied_entry);
  EXPECT_EQ(packaged_entry->image_path, fs::canonical("/usr/bin/sleep").string());
  EXPECT_EQ(copied_entry->image_path, (temp_.path() / "sleep").string());

  const ProcessIdentity system = source.identify(*packaged_entry);
  EXPECT_EQ(system.app_ids, std::vector<std::string>{"linux:exe:coreutils|sleep"});
  // A packaged program that no desktop entry starts counts as the system's own. The copy below has
  // no package, so it gets neither an app id nor that mark.
  EXPECT_TRUE(system.system_program);
  const ProcessIdentity unknown = source.identify(*copied_entry);
  EXPECT_TRUE(unknown.app_ids.empty());
  EXPECT_FALSE(unknown.system_program);
}

TEST_F(LinuxProcessSourceTest, ADesktopEntryTurnsASystemProgramIntoAnApp) {
  temp_.write("apps/sleep.desktop", "[Desktop Entry]\nExec=/usr/bin/sleep\n");
  DesktopEntries entries({temp_.path() / "apps"}, owners_);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, entries);
  const auto entry = find(source, children_.start("/usr/bin/sleep"));
  ASSERT_TRUE(entry);
  const ProcessIdentity identity = source.identify(*entry);
  // The id is the same as without an entry; what the entry changes is that the program no longer
  // counts as the system's.
  EXPECT_EQ(identity.app_ids, std::vector<std::string>{"linux:exe:coreutils|sleep"});
  EXPECT_FALSE(identity.system_program);
}

TEST_F(LinuxProcessSourceTest, AUsersDesktopEntryMakesAnAppOfThatUsersProgramsOnly) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to run a program as a second user";
  }
  constexpr uid_t kUser = 1000;
  temp_.write("home/apps/sleep.desktop", "[Desktop Entry]\nExec=/usr/bin/sleep\n");
  DesktopEntries entries({{temp_.path() / "home/apps", kUser}}, owners_);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, entries);
  const pid_t users = children_.start_as(kUser, "/usr/bin/sleep");
  const pid_t others = children_.start_as(kUser + 1, "/usr/bin/sleep");
  const pid_t roots = children_.start("/usr/bin/sleep");

  const std::string sleep = fs::canonical("/usr/bin/sleep").string();
  // Until its exec, a child from start_as is listed with the test's own program, so the path is
  // polled for up to 200 rounds of 10 ms. If it never changes, the last entry found is returned.
  auto running_sleep = [&](pid_t pid) {
    auto entry = find(source, pid);
    for (int i = 0; i < 200 && (!entry || entry->image_path != sleep); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until the exec is done
      entry = find(source, pid);
    }
    return entry;
  };
  const auto user_entry = running_sleep(users);
  const auto other_entry = running_sleep(others);
  const auto root_entry = running_sleep(roots);
  ASSERT_TRUE(user_entry && other_entry && root_entry);
  EXPECT_FALSE(source.identify(*user_entry).system_program);
  EXPECT_TRUE(source.identify(*other_entry).system_program);
  EXPECT_TRUE(source.identify(*root_entry).system_program);
}

TEST_F(LinuxProcessSourceTest, AFlatpakInfoFileOutsideFlatpaksScopeNamesNoApp) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to change a child's root folder";
  }
  // What a user can make with a chroot in a user namespace: a forged info
  // file naming an allowed app, and a FIFO in its place.
  temp_.write("forged/.flatpak-info", "[Application]\nname=org.example.Essential\n");
  fs::create_directories(temp_.path() / "fifo");
  ASSERT_EQ(::mkfifo((temp_.path() / "fifo/.flatpak-info").c_str(), 0600), 0);
  DesktopEntries no_entries({}, owners_);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, no_entries);
  // This child's root really holds an info file with a name, but its control group is not a
  // Flatpak scope, so the name must not be used.
  const auto forged = find(source, children_.start_in_root(temp_.path() / "forged"));
  const auto fifo = find(source, children_.start_in_root(temp_.path() / "fifo"));
  ASSERT_TRUE(forged && fifo);

  EXPECT_TRUE(source.identify(*forged).app_ids.empty());
  // The first try runs in a child, because a source that opened the FIFO would wait for a writer
  // for good.
  ASSERT_TRUE(finishes_in_time([&] { source.identify(*fifo); }))
      << "reading the process's info file blocked";
  EXPECT_TRUE(source.identify(*fifo).app_ids.empty());
}

TEST_F(LinuxProcessSourceTest, AnInstalledPackageRenamesARunningProgram) {
  // Names an unrelated file, so that the folder exists when the index is built and the copy of
  // sleep has no owner yet.
  temp_.write("info/other.list", "/opt/other\n");
  PackageOwners owners(temp_.path() / "info");
  DesktopEntries no_entries({}, owners);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners, no_entries);
  const pid_t pid = children_.start((temp_.path() / "sleep").string());
  auto entry = find(source, pid);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(source.identify(*entry).app_ids.empty());

  temp_.write("info/mytool.list", (temp_.path() / "sleep").string() + "\n");
  // No refresh is asked for here: the source has to notice the new list by itself while listing or
  // identifying, though the process has not changed.
  entry = find(source, pid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(source.identify(*entry).app_ids, std::vector<std::string>{"linux:exe:mytool|sleep"});
}

TEST_F(LinuxProcessSourceTest, AProgramThatExecsAnotherIsNamedAfresh) {
  DesktopEntries no_entries({}, owners_);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, no_entries);
  const std::string copy = (temp_.path() / "sleep").string();
  const pid_t pid = start_shell_that_execs(copy);
  auto entry = find(source, pid);
  ASSERT_TRUE(entry);
  // At this point the process still runs the system's shell.
  EXPECT_TRUE(source.identify(*entry).system_program) << entry->image_path;

  exec_and_wait(pid);
  // An exec keeps both the process id and the start time, so a source that remembered its answer
  // by those two alone would still name the shell.
  entry = find(source, pid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->image_path, copy);
  EXPECT_FALSE(source.identify(*entry).system_program);
  EXPECT_TRUE(source.identify(*entry).app_ids.empty());
}

// A package upgrade replaces a running program's file, which then lies at
// no path; what root alone wrote keeps its name, what a user wrote is unknown.
TEST_F(LinuxProcessSourceTest, AProgramReplacedSinceItStartedKeepsItsNameOnlyIfRootsAlone) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to run a file of another owner";
  }
  const std::string roots = temp_.write_program("bin/tool");
  const std::string users = temp_.write_program("bin/users");
  fs::copy_file("/usr/bin/sleep", roots, fs::copy_options::overwrite_existing);
  fs::copy_file("/usr/bin/sleep", users, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chown(users.c_str(), 1000, 1000), 0);
  // Both programs are listed by the same package, so the owner of the file is what tells them
  // apart.
  temp_.write("info/mytool.list", roots + "\n" + users + "\n");
  PackageOwners owners(temp_.path() / "info");
  DesktopEntries no_entries({}, owners);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners, no_entries);
  const pid_t root_pid = children_.start(roots);
  const pid_t user_pid = children_.start(users);
  for (const std::string& path : {roots, users}) {
    // The copy gets an inode of its own and the rename puts it at the path, while the process
    // keeps running the old file. Writing into the file itself would be refused while it runs.
    fs::copy_file(path, path + ".new");
    fs::rename(path + ".new", path);  // as dpkg replaces a file
  }

  const auto root_entry = find(source, root_pid);
  const auto user_entry = find(source, user_pid);
  ASSERT_TRUE(root_entry && user_entry);
  const ProcessIdentity root_identity = source.identify(*root_entry);
  EXPECT_EQ(root_identity.app_ids, std::vector<std::string>{"linux:exe:mytool|tool"});
  EXPECT_EQ(root_identity.program, roots);
  // The copy now at this path was made by root, but the file being run belonged to user 1000.
  // Judging by the path instead of the running file would give this process the package's name.
  const ProcessIdentity user_identity = source.identify(*user_entry);
  EXPECT_TRUE(user_identity.app_ids.empty());
  EXPECT_EQ(user_identity.program, "");
}

// WebKitGTK's package ships a demo browser beside the helpers that every
// WebKit app starts (this system's own window among them), none of them
// named by a desktop entry. Each is held stopped at its exec, since the
// browser needs a display to keep running.
TEST_F(LinuxProcessSourceTest, ALibrarysDemoBrowserIsAnAppAndItsHelpersAreNot) {
  const fs::path folder = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";
  if (!fs::exists(folder / "MiniBrowser") || !fs::exists(folder / "WebKitWebProcess")) {
    GTEST_SKIP() << "WebKitGTK 4.1 is not installed here";
  }
  // A traced child stops when its exec succeeds, before the program's first instruction, so /proc
  // already shows the new program. It has to be identified before the kill. If the exec fails, no
  // process is left to find and the empty identity fails the checks.
  auto identify_stopped_at_exec = [&](const fs::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);  // stopped by the exec
    DesktopEntries no_entries({}, owners_);
    LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, no_entries);
    const auto entry = find(source, pid);
    const ProcessIdentity identity = entry ? source.identify(*entry) : ProcessIdentity{};
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return identity;
  };
  // Both programs come from one package and neither has an entry, so the package alone cannot
  // decide which of them is an app.
  const ProcessIdentity browser = identify_stopped_at_exec(folder / "MiniBrowser");
  EXPECT_EQ(browser.app_ids, std::vector<std::string>{"linux:exe:libwebkit2gtk-4.1-0|MiniBrowser"});
  EXPECT_FALSE(browser.system_program);
  const ProcessIdentity helper = identify_stopped_at_exec(folder / "WebKitWebProcess");
  EXPECT_EQ(helper.app_ids,
            std::vector<std::string>{"linux:exe:libwebkit2gtk-4.1-0|WebKitWebProcess"});
  EXPECT_TRUE(helper.system_program);
}

// A process that runs its program's path again after mounting another
// file there, in mounts of its own, is looked at anew, with or without
// process events.
TEST_F(LinuxProcessSourceTest, AnotherFileRunUnderTheSamePathIsLookedAtAnew) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to mount in a namespace of its own";
  }
  const std::string shell = fs::canonical("/bin/sh").string();
  const std::string game = (temp_.path() / "sleep").string();
  // On SIGUSR1 the shell mounts the copy of sleep over its own path and then runs that path with
  // the argument 30. The path stays the shell's, but the file behind it is now sleep.
  const std::string script = "trap \"mount --bind '" + game + "' '" + shell + "' && exec '" +
                             shell + "' 30\" USR1; while :; do sleep 0.05; done";
  auto events = ProcessEvents::open();
  // A null entry stands for a source that reads /proc alone. The second variant is added only
  // where process events can be opened, so the test still checks the first without them.
  std::vector<std::unique_ptr<ProcessEvents>> variants;
  variants.push_back(nullptr);
  if (events) {
    variants.push_back(std::move(*events));
  }
  for (auto& variant : variants) {
    // Noted before the pointer is moved into the source, after which it is null in both rounds.
    const bool with_events = variant != nullptr;
    DesktopEntries no_entries({}, owners_);
    LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, no_entries, std::move(variant));
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The mounts must be its own and private before the script runs; otherwise the bind mount
      // would replace /bin/sh for the whole machine.
      if (::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        ::execl(shell.c_str(), shell.c_str(), "-c", script.c_str(), nullptr);
      }
      ::_exit(127);
    }
    wait_until([&] { return catches(pid, SIGUSR1); });
    auto entry = find(source, pid);
    ASSERT_TRUE(entry) << "events: " << with_events;
    EXPECT_TRUE(source.identify(*entry).system_program) << "events: " << with_events;

    exec_and_wait(pid);
    entry = find(source, pid);
    ASSERT_TRUE(entry) << "events: " << with_events;
    // The path is the same as before the exec, so the checks below pass only if the file behind it
    // was looked at again.
    EXPECT_EQ(entry->image_path, shell);
    const ProcessIdentity identity = source.identify(*entry);
    EXPECT_FALSE(identity.system_program) << "events: " << with_events;
    EXPECT_TRUE(identity.app_ids.empty()) << "events: " << with_events;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(LinuxProcessSourceTest, TheSystemsLoaderIsJudgedAsTheProgramItMaps) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) {
    GTEST_SKIP() << "no " << loader << " here";
  }
  const std::string copied_loader = (temp_.path() / "ld-linux-x86-64.so.2").string();
  fs::copy_file(loader, copied_loader);
  const std::string sleep = fs::canonical("/usr/bin/sleep").string();
  const std::string copy = (temp_.path() / "sleep").string();
  // The system's loader vouches for nothing by itself, so the program it maps is judged, a
  // relative one from the process's working folder. A copied loader is judged as itself, even when
  // it runs a packaged program.
  const struct {
    const char* name;
    std::string loader;
    std::string program;  // as the command line names it, from the scratch folder
    std::string judged_as;
    bool system_program;
  } cases[] = {
      {"a package's program", loader, sleep, sleep, true},
      {"a user's program by a relative path", loader, "./sleep", copy, false},
      {"a copy of the loader", copied_loader, sleep, copied_loader, false},
  };
  DesktopEntries no_entries({}, owners_);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, no_entries);
  for (const auto& c : cases) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Makes "./sleep" mean the copy in the scratch folder; the child alone changes its folder.
      if (::chdir(temp_.path().c_str()) == 0) {
        ::execl(c.loader.c_str(), c.loader.c_str(), c.program.c_str(), "30", nullptr);
      }
      ::_exit(127);
    }
    wait_until([&] { return sleeping(pid); });  // loaded, or waiting
    const auto entry = find(source, pid);
    ASSERT_TRUE(entry) << c.name;
    const ProcessIdentity identity = source.identify(*entry);
    EXPECT_EQ(identity.program, c.judged_as) << c.name;
    EXPECT_EQ(identity.system_program, c.system_program) << c.name;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST_F(LinuxProcessSourceTest, TerminatesTheListedProcessOnly) {
  DesktopEntries no_entries({}, owners_);
  LinuxProcessSource source(ChildrenOf{::getpid()}, owners_, no_entries);
  const pid_t first = children_.start("/usr/bin/sleep");
  const pid_t second = children_.start("/usr/bin/sleep");
  const auto entry = find(source, first);
  auto stale = find(source, second);
  ASSERT_TRUE(entry && stale);

  // Start time and id together name a process. With the start time off by one, the entry must no
  // longer match the running child, which the check after the kill confirms.
  stale->start_ticks += 1;  // as if the id now belonged to a later process
  source.terminate(*stale);
  source.terminate(*entry);
  // The test is the parent, so it can read which signal ended the child. Reaping it also frees the
  // id for the last call below.
  EXPECT_EQ(children_.reap(first), SIGKILL);
  EXPECT_TRUE(find(source, second)) << "a process with another start time was hit";

  source.terminate(*entry);  // gone and reaped: nothing happens
}

TEST_F(LinuxProcessSourceTest, WithoutLogindUserSessionsAreTheProcessesOfUsers) {
  // sd_booted is positive where systemd runs the machine; there, sessions would come from logind
  // and not from user ids.
  if (::getuid() != 0 || sd_booted() > 0) {
    GTEST_SKIP() << "needs root on a machine without logind";
  }
  DesktopEntries no_entries({}, owners_);
  LinuxProcessSource source(UserSessions{}, owners_, no_entries);
  const pid_t user = children_.start_as(1000, "/usr/bin/sleep");
  const pid_t system = children_.start("/usr/bin/sleep");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // until the exec is done
  EXPECT_TRUE(find(source, user));
  // Root's process is a child of the test just like the other one, so its user id is what keeps it
  // out.
  EXPECT_FALSE(find(source, system));
}

// The same source kept up to date by the kernel's process events, beside
// one that reads all of /proc at every listing: both must always list the
// same processes in the same order. Process events need root in the first
// namespaces.
class ProcessEventsTest : public LinuxProcessSourceTest {
 protected:
  void SetUp() override {
    // Opened in SetUp and not in a constructor, because gtest calls it after the constructors of
    // derived fixtures, which may have set another buffer size by then.
    auto events = ProcessEvents::open(receive_buffer_);
    if (!events) {
      GTEST_SKIP() << "no process events here: " << events.error();
    }
    with_events_ = std::make_unique<LinuxProcessSource>(ChildrenOf{::getpid()}, owners_,
                                                        no_entries_, std::move(*events));
  }

  using Listing = std::vector<std::tuple<uint32_t, std::string, uint64_t>>;
  static Listing listing(LinuxProcessSource& source) {
    Listing entries;
    for (const ProcessEntry& entry : source.snapshot()) {
      entries.emplace_back(entry.pid, entry.image_path, entry.start_ticks);
    }
    return entries;
  }
  // Both listings, after checking that they agree.
  Listing agreed() {
    // The two listings are taken one after the other, so no child may be starting or ending during
    // the call. The short sleeps of a waiting shell do no harm: they are the shell's children, not
    // the test's.
    const Listing expected = listing(full_);
    EXPECT_EQ(listing(*with_events_), expected);
    return expected;
  }

  size_t receive_buffer_ = ProcessEvents::kDefaultReceiveBuffer;
  DesktopEntries no_entries_{{}, owners_};
  LinuxProcessSource full_{ChildrenOf{::getpid()}, owners_, no_entries_};
  std::unique_ptr<LinuxProcessSource> with_events_;
};

TEST_F(ProcessEventsTest, ListsWhatAFullListingListsInTheSameOrder) {
  // The first listing is taken before any child exists, so the three that follow have to come in
  // through events.
  EXPECT_TRUE(agreed().empty());
  const std::string copy = (temp_.path() / "sleep").string();
  const pid_t first = children_.start("/usr/bin/sleep");
  children_.start(copy);
  const pid_t execs = start_shell_that_execs(copy);
  // The packaged sleep, the copy and the shell.
  EXPECT_EQ(agreed().size(), 3u);

  ::kill(first, SIGKILL);
  // Until it is reaped, the killed child remains in /proc as a zombie.
  children_.reap(first);
  EXPECT_EQ(agreed().size(), 2u);

  exec_and_wait(execs);
  const Listing after_exec = agreed();
  ASSERT_EQ(after_exec.size(), 2u);
  // The shell was started after the copy and is therefore second; its exec leaves its place
  // unchanged.
  EXPECT_EQ(std::get<1>(after_exec[1]), copy) << "the program it runs now";
}

TEST_F(ProcessEventsTest, AProcessThatStartsAndEndsBetweenTwoListingsIsNeverListed) {
  // Gives the source its first listing, so that the reports of the brief process arrive between
  // two listings.
  agreed();
  const pid_t brief = children_.start("/usr/bin/true", {});
  // Waits for its end, so its start and its end are both past when the next listing reads the
  // reports.
  children_.reap(brief);
  const pid_t stays = children_.start("/usr/bin/sleep");
  const Listing listed = agreed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::get<0>(listed[0]), static_cast<uint32_t>(stays));
}

class LostProcessEventsTest : public ProcessEventsTest {
 protected:
  // Runs before SetUp opens the socket, so the small size is used from the start.
  LostProcessEventsTest() { receive_buffer_ = 1; }  // the kernel's smallest
};

// Far more reports than the socket holds: the kernel drops some, and the
// next listing reads all of /proc instead.
TEST_F(LostProcessEventsTest, AListingAfterLostReportsReadsAllOfProc) {
  agreed();
  // A start makes at least a fork and an exec report, so this is 200 or more, with no listing in
  // between to empty the socket.
  for (int i = 0; i < 100; ++i) {
    children_.start("/usr/bin/sleep");
  }
  // A source that trusted the reports still in the socket would miss children; the full count
  // shows that it noticed the loss.
  EXPECT_EQ(agreed().size(), 100u);
}

}  // namespace
}  // namespace tarnwick_platform
