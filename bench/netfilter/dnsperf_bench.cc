// The local resolver as a forwarder under load, beside Debian's dnsmasq.
// Both stand in front of one loopback upstream server that answers every
// query at once; Debian's dnsperf loads each for a bounded time, the three
// in turns, three rounds, each figure the median of its rounds. The
// figures per forwarder: queries per second at full load, and at 1,000 and
// at 10,000 queries per second the median time to an answer minus the
// median of the upstream server asked directly at that rate, which is what
// the forwarder adds. The resolver runs with a policy doing what the day's
// policy does per query: normalize the name and walk its suffixes through a
// category set of 100,000 domains under one lock. Everything is measured
// twice: as the machine is, and with a spinning thread on every core, as a
// PC busy with other work.
//
// Goal, both times: at least twice dnsmasq's throughput, and at each rate
// no more added at the median than dnsmasq adds.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "core/records/domain.h"
#include "netfilter/resolver.h"
#include "platform/spawn.h"

namespace tarnwick_netfilter {
namespace {

using asio::ip::udp;
namespace fs = std::filesystem;

constexpr const char* kDnsperf = "/usr/bin/dnsperf";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr int kLoadSeconds = 3;
constexpr int kLatencySeconds = 2;
constexpr int kRounds = 3;
constexpr int kCategoryDomains = 100'000;
constexpr int kRates[] = {1'000, 10'000};

int bound_udp(const udp::endpoint& at, udp::endpoint* bound) {
  int fd = ::socket(at.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, at.data(), at.size()) != 0)
    std::abort();
  socklen_t length = bound->capacity();
  ::getsockname(fd, bound->data(), &length);
  bound->resize(length);
  return fd;
}

// Answers each query with one A record (TTL 3600) under the question's name,
// written in place after the query: the cheapest correct answer, so the
// forwarders in front of it are what is measured.
class Upstream {
 public:
  Upstream() {
    fd_ = bound_udp({asio::ip::make_address("127.0.0.2"), 0}, &endpoint_);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  udp::endpoint endpoint() const { return endpoint_; }

 private:
  void serve() {
    static const std::uint8_t kRecord[] = {0xc0, 12,   0, 1, 0,   1, 0, 0,
                                           0x0e, 0x10, 0, 4, 192, 0, 2, 1};
    std::uint8_t buffer[4096 + sizeof kRecord];
    while (true) {
      pollfd fds[] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents)
        return;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      ssize_t got = ::recvfrom(fd_, buffer, 4096, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 12)
        continue;
      buffer[2] = 0x81, buffer[3] = 0x80;  // response, RD, RA
      buffer[6] = 0, buffer[7] = 1;        // one answer
      buffer[8] = buffer[9] = buffer[10] = buffer[11] = 0;
      std::size_t question_end = 12;
      while (question_end < static_cast<std::size_t>(got) && buffer[question_end] != 0)
        question_end += 1 + buffer[question_end];
      question_end += 1 + 4;
      if (question_end > static_cast<std::size_t>(got))
        continue;
      std::copy(std::begin(kRecord), std::end(kRecord), buffer + question_end);
      ::sendto(fd_, buffer, question_end + sizeof kRecord, 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }

  int fd_ = -1;
  int stop_ = -1;
  udp::endpoint endpoint_;
  std::thread thread_;
};

// The per-query work of the day's policy in the open state: one lock, the
// normal form of the name, the walk over its suffixes in the category set
// and the safe-search lookup.
class CategoryPolicy : public QueryPolicy {
 public:
  CategoryPolicy() {
    for (int i = 0; i < kCategoryDomains; ++i)
      categories_.insert("blocked" + std::to_string(i) + ".example");
  }

  QueryDecision decide(const QueryQuestion& question) override {
    std::string name = tarnwick_core::normalize_domain(question.name);
    std::lock_guard lock(mutex_);
    if (question.type == kTypeHTTPS || question.type == kTypeSVCB)
      return QueryDecision::empty_answer();
    for (std::string_view rest = name; !rest.empty();) {
      if (categories_.count(std::string(rest)))
        return QueryDecision::nxdomain();
      auto dot = rest.find('.');
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    if (auto safe = kSafeSearch.find(name); safe != kSafeSearch.end())
      return QueryDecision::safe_search(safe->second);
    return QueryDecision::forward();
  }

 private:
  const std::map<std::string, std::string> kSafeSearch = {
      {"www.video.example", "restrict.video.example"}, {"search.example", "safe.search.example"}};
  std::mutex mutex_;
  std::unordered_set<std::string> categories_;
};

// A port on `ip` that nothing holds right now, for dnsmasq, which cannot be
// told to take one the system chooses.
unsigned short free_port(const char* ip) {
  udp::endpoint bound;
  int fd = bound_udp({asio::ip::make_address(ip), 0}, &bound);
  ::close(fd);
  return bound.port();
}

bool answers(const udp::endpoint& server) {
  static const std::uint8_t kQuery[] = {0, 1,   1,   0,   0,   1,   0, 0, 0, 0, 0, 0,
                                        5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
  udp::endpoint any;
  int fd = bound_udp({asio::ip::make_address("127.0.0.1"), 0}, &any);
  ::sendto(fd, kQuery, sizeof kQuery, 0, server.data(), server.size());
  pollfd ready{fd, POLLIN, 0};
  bool answered = ::poll(&ready, 1, 200) == 1;
  ::close(fd);
  return answered;
}

// dnsmasq as a plain forwarder: no cache, no hosts or resolv.conf, only the
// test upstream, in the foreground; stopped by its own process id.
class Dnsmasq {
 public:
  explicit Dnsmasq(const udp::endpoint& upstream) {
    endpoint_ = {asio::ip::make_address("127.0.0.62"), free_port("127.0.0.62")};
    std::vector<std::string> args = {
        kDnsmasq,
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--cache-size=0",
        "--bind-interfaces",
        "--listen-address=127.0.0.62",
        "--port=" + std::to_string(endpoint_.port()),
        "--server=" + upstream.address().to_string() + "#" + std::to_string(upstream.port()),
        "--user=root",
        "--pid-file=",
        "--log-facility=/dev/null",
        "--dns-forward-max=1000"};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    for (int i = 0; i < 50 && pid_ > 0 && !answers(endpoint_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && answers(endpoint_); }
  udp::endpoint endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  udp::endpoint endpoint_;
};

// Queries per second at full load; median milliseconds to an answer at
// each of kRates.
struct Figures {
  double qps = 0;
  std::vector<double> median_ms;
};

std::string dnsperf(const udp::endpoint& server, const fs::path& queries,
                    std::vector<std::string> extra) {
  std::vector<std::string> args = {"-s", server.address().to_string(),
                                   "-p", std::to_string(server.port()),
                                   "-d", queries.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto ran = tarnwick_platform::run_program(kDnsperf, args);
  return ran ? ran->out : std::string();
}

double queries_per_second(const std::string& report) {
  auto at = report.find("Queries per second:");
  return at == std::string::npos ? 0 : std::atof(report.c_str() + at + 19);
}

double middle(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The verbose report has one line per answer ending in its latency in seconds.
double median_ms(const std::string& report) {
  std::vector<double> latencies;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("> NOERROR", 0) != 0)
      continue;
    latencies.push_back(std::atof(line.c_str() + line.rfind(' ') + 1));
  }
  return middle(std::move(latencies)) * 1000;
}

double full_load_qps(const udp::endpoint& server, const fs::path& queries) {
  return queries_per_second(dnsperf(
      server, queries, {"-l", std::to_string(kLoadSeconds), "-c", "4", "-T", "2", "-q", "200"}));
}

double median_ms_at(int rate, const udp::endpoint& server, const fs::path& queries) {
  return median_ms(dnsperf(
      server, queries, {"-l", std::to_string(kLatencySeconds), "-Q", std::to_string(rate), "-v"}));
}

// The servers measured in turns, each measurement of one beside the same
// measurement of the others a few seconds apart, so that the changing load
// of a shared machine weighs on all alike; each figure is the median of
// kRounds.
std::vector<Figures> measure_in_turns(const std::vector<udp::endpoint>& servers,
                                      const fs::path& queries) {
  std::vector<std::vector<double>> qps(servers.size());
  std::vector<std::vector<std::vector<double>>> medians(
      servers.size(), std::vector<std::vector<double>>(std::size(kRates)));
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t s = 0; s < servers.size(); ++s)
      qps[s].push_back(full_load_qps(servers[s], queries));
    for (std::size_t r = 0; r < std::size(kRates); ++r) {
      for (std::size_t s = 0; s < servers.size(); ++s)
        medians[s][r].push_back(median_ms_at(kRates[r], servers[s], queries));
    }
  }
  std::vector<Figures> figures(servers.size());
  for (std::size_t s = 0; s < servers.size(); ++s) {
    figures[s].qps = middle(qps[s]);
    for (const auto& at_rate : medians[s])
      figures[s].median_ms.push_back(middle(at_rate));
  }
  return figures;
}

// A thread spinning on every core while it lives: the machine as busy as a
// PC running other work, so the forwarders compete for every core.
class BusyCores {
 public:
  explicit BusyCores(bool busy) {
    for (unsigned i = 0; busy && i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& thread : threads_)
      thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

fs::path write_queries() {
  auto dir = fs::temp_directory_path() / ("twk-dnsperf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream out(dir / "queries.txt");
  for (int i = 0; i < 1000; ++i)
    out << "host" << i << ".allowed" << i % 37 << ".example A\n";
  return dir / "queries.txt";
}

using Results = std::map<std::string, Figures>;

// Per machine state ("quiet", "every core busy") in the order measured, the
// figures per forwarder.
std::vector<std::pair<std::string, Results>>& results() {
  static std::vector<std::pair<std::string, Results>> all;
  return all;
}

std::string rate_name(int rate) {
  return std::to_string(rate / 1000) + "k";
}

void report(benchmark::State& state, const Results& run) {
  const auto& direct = run.at("upstream directly");
  const auto& ours = run.at("tarnwick resolver");
  const auto& theirs = run.at("dnsmasq");
  state.counters["qps"] = ours.qps;
  state.counters["dnsmasq_qps"] = theirs.qps;
  state.counters["qps_ratio"] = theirs.qps > 0 ? ours.qps / theirs.qps : 0;
  for (std::size_t i = 0; i < std::size(kRates); ++i) {
    std::string at = "_" + rate_name(kRates[i]);
    state.counters["added_median_ms" + at] = ours.median_ms[i] - direct.median_ms[i];
    state.counters["dnsmasq_added_median_ms" + at] = theirs.median_ms[i] - direct.median_ms[i];
  }
}

void BM_Forwarders(benchmark::State& state) {
  if (!fs::exists(kDnsperf) || !fs::exists(kDnsmasq)) {
    state.SkipWithError("dnsperf and dnsmasq are needed (Debian packages dnsperf, dnsmasq-base)");
    return;
  }
  const bool busy = state.range(0) != 0;
  state.SetLabel(busy ? "every core busy" : "quiet");
  auto queries = write_queries();
  Upstream upstream;
  for (auto _ : state) {
    BusyCores cores(busy);
    ResolverSettings settings;
    settings.listen = {{asio::ip::make_address("127.0.0.61"), 0}};
    settings.upstream = {upstream.endpoint()};
    auto resolver = Resolver::start(settings, std::make_shared<CategoryPolicy>(), {});
    if (!resolver) {
      state.SkipWithError(resolver.error().text.c_str());
      return;
    }
    Dnsmasq dnsmasq(upstream.endpoint());
    if (!dnsmasq.running()) {
      state.SkipWithError("dnsmasq did not start");
      return;
    }
    auto figures = measure_in_turns(
        {upstream.endpoint(), (*resolver)->listening().at(0), dnsmasq.endpoint()}, queries);

    Results run = {{"upstream directly", figures[0]},
                   {"tarnwick resolver", figures[1]},
                   {"dnsmasq", figures[2]}};
    report(state, run);
    results().emplace_back(busy ? "every core busy" : "quiet", std::move(run));
  }
  fs::remove_all(queries.parent_path());
}
BENCHMARK(BM_Forwarders)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void print_table(const std::string& machine, Results& run) {
  const auto& direct = run["upstream directly"];
  std::printf("\n%s\n%-20s %12s", machine.c_str(), "", "queries/s");
  for (int rate : kRates)
    std::printf(" %10s ms %8s added", ("median@" + rate_name(rate)).c_str(), "");
  std::printf("\n");
  for (const char* name : {"upstream directly", "tarnwick resolver", "dnsmasq"}) {
    const auto& f = run[name];
    std::printf("%-20s %12.0f", name, f.qps);
    for (std::size_t i = 0; i < std::size(kRates); ++i)
      std::printf(" %13.3f %14.3f", f.median_ms[i], f.median_ms[i] - direct.median_ms[i]);
    std::printf("\n");
  }
  const auto& ours = run["tarnwick resolver"];
  const auto& theirs = run["dnsmasq"];
  std::printf("throughput ratio tarnwick/dnsmasq: %.2f (goal >= 2.00)\n",
              theirs.qps > 0 ? ours.qps / theirs.qps : 0.0);
  for (std::size_t i = 0; i < std::size(kRates); ++i)
    std::printf("added median at %d q/s: %.3f ms, dnsmasq %.3f ms (goal: at most dnsmasq's)\n",
                kRates[i], ours.median_ms[i] - direct.median_ms[i],
                theirs.median_ms[i] - direct.median_ms[i]);
}

}  // namespace
}  // namespace tarnwick_netfilter

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [machine, run] : tarnwick_netfilter::results())
    tarnwick_netfilter::print_table(machine, run);
  return 0;
}
