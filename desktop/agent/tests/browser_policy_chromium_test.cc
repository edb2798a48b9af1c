// The URL lists in a browser people use: the policy writer writes Chromium's
// managed policy folder, and headless Chromium loads an allowed loopback
// page and refuses one outside the list.
//
// Chromium reads its policies only from /etc/chromium/policies/managed. So
// that no other Chromium on this machine sees the test's lists, the test
// runs in a mount namespace of its own in which /etc/chromium is a copy;
// where no namespace can be made it writes the real folder and removes its
// files afterwards.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/agent/browser_policy.h"

extern char** environ;

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kMarker = "tarnwick-test-page";

fs::path make_temp_folder(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// A loopback HTTP server that answers every request with one small page
// and counts the requests.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string site() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + site() + "/"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        continue;
      }
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n > 0) {
        ++requests_;
        const std::string body = std::string("<html><body><p>") + kMarker + "</p></body></html>";
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Runs headless Chromium on one page and returns the page's DOM as printed,
// within a minute.
std::string dump_dom(const std::string& url) {
  const fs::path profile = make_temp_folder("twk-chromium-profile");
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--dump-dom",
                                   url};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, kChromium, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  EXPECT_EQ(spawned, 0);

  std::string dom;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (spawned == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{out[0], POLLIN, 0};
    if (::poll(&readable, 1, 200) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    dom.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (spawned == 0) {
    ::kill(pid, SIGKILL);  // only when it outlived the deadline; it is ours
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(profile);
  return dom;
}

// Gives this test process its own view of /etc/chromium, a copy of the
// real folder; false when the system allows no mount namespace.
bool private_chromium_folder(const fs::path& copy) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  std::error_code error;
  fs::copy("/etc/chromium", copy, fs::copy_options::recursive, error);
  return !error && ::mount(copy.c_str(), "/etc/chromium", nullptr, MS_BIND, nullptr) == 0;
}

TEST(ChromiumPolicy, LoadsAnAllowedPageAndRefusesAnother) {
  if (!fs::exists(kChromium) || !fs::is_directory("/etc/chromium")) {
    GTEST_SKIP() << "Chromium is not installed";
  }
  const fs::path scratch = make_temp_folder("twk-chromium-policy");
  const bool isolated = private_chromium_folder(scratch / "etc-chromium");
  const fs::path managed = "/etc/chromium/policies/managed";
  const bool managed_existed = fs::exists(managed);

  PolicyLocations locations = managed_policy_locations(scratch / "others");
  locations.chromium_folder = managed;
  ManagedPolicyFiles files(locations);
  UrlLists lists(files, default_sign_in_hosts());

  PageServer allowed;
  PageServer refused;
  EXPECT_EQ(lists.apply(std::vector<std::string>{allowed.site()}), std::nullopt);

  const std::string allowed_dom = dump_dom(allowed.url());
  const std::string refused_dom = dump_dom(refused.url());

  if (!isolated) {
    fs::remove(managed / ManagedPolicyFiles::kListsFile);
    if (!managed_existed) {
      fs::remove(managed);
      fs::remove(managed.parent_path());
    }
  }
  fs::remove_all(scratch);

  EXPECT_NE(allowed_dom.find(kMarker), std::string::npos) << allowed_dom;
  EXPECT_GE(allowed.requests(), 1);
  EXPECT_EQ(refused_dom.find(kMarker), std::string::npos) << refused_dom;
  EXPECT_EQ(refused.requests(), 0);
}

}  // namespace
}  // namespace tarnwick_agent
