/*
 * Switches the machine's name look-ups to a resolver on the loopback addresses, reads the servers
 * used before, and undoes the switch. dns_manager works out afresh on each call which mechanism is
 * in charge, and both reading and switching branch on its answer; restoring does not ask it and
 * undoes all three. Nothing is remembered in memory: the file kept beside resolv.conf is what
 * later calls go by. Commands that query have their exit status and output checked, while the
 * results of commands that change settings are dropped.
 */
#include "platform/system_dns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/spawn.h"

namespace tarnwick_platform {

namespace {

namespace fs = std::filesystem;

// Resolver settings are a few lines; anything larger is not one.
constexpr size_t kMaxResolvConfBytes = 64 * 1024;
// is_agents_resolv_conf compares a file with this whole text, so after any edit here a file
// written with the earlier text is taken for the machine's own.
constexpr char kAgentResolvConf[] =
    "# Written by tarnwick-agent: every name is resolved through its family filter.\n"
    "# \"tarnwick-agent restore-dns\" puts the previous file back.\n"
    "nameserver 127.0.0.1\n"
    "nameserver ::1\n";
constexpr char kLocalV4[] = "127.0.0.1";
constexpr char kLocalV6[] = "::1";

// Splits without copying: the views point into the caller's text, which must outlive them.
// "a\n\nb\n" gives "a", "" and "b"; the final line feed adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // A last line without a line feed has end equal to the size, so end + 1 must be capped or
    // remove_prefix would run past the text.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, since substr throws when it starts at npos.
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Gives nothing when the program cannot start, is killed or exits non-zero. An empty string
// therefore means success without output, which dns_manager counts as a yes.
std::optional<std::string> output_of(const std::string& program,
                                     const std::vector<std::string>& args) {
  auto ran = run_program(program, args);
  if (!ran || !ran->succeeded()) {
    return std::nullopt;
  }
  return std::move(ran->out);
}

// The value of a "nameserver" line of a resolv.conf, one per line.
std::string nameservers_in(const fs::path& file) {
  auto content = read_regular_file(file, kMaxResolvConfBytes);
  std::string servers;
  if (!content || !*content) {
    return servers;
  }
  constexpr std::string_view kKey = "nameserver";
  for (std::string_view line : lines_of(**content)) {
    line = trimmed(line);
    if (line.starts_with(kKey) && line.size() > kKey.size() &&
        (line[kKey.size()] == ' ' || line[kKey.size()] == '\t')) {
      servers += std::string(trimmed(line.substr(kKey.size()))) + "\n";
    }
  }
  return servers;
}

// nmcli's terse output escapes ':' and '\' inside values with a backslash.
std::string unescaped(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
    }
    text += value[i];
  }
  return text;
}

// The first unescaped ':' of a terse nmcli line.
size_t field_end(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    // Steps over the escaped character as well: in "a\:b:c" the colon at index 2 is skipped and 4
    // is returned.
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == ':') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool network_manager_runs(const NetworkTools& tools) {
  auto running = output_of(tools.nmcli, {"-t", "-f", "RUNNING", "general"});
  return running && trimmed(*running) == "running";
}

// The state must equal "connected", which leaves out "disconnected" and longer states that only
// begin with the word. Names are unescaped after the split, because an unescaped colon would be
// mistaken for the separator.
std::vector<std::string> connected_devices(const NetworkTools& tools) {
  std::vector<std::string> devices;
  auto out = output_of(tools.nmcli, {"-t", "-f", "DEVICE,STATE", "device"});
  if (!out) {
    return devices;
  }
  for (std::string_view line : lines_of(*out)) {
    size_t colon = field_end(line);
    if (colon != std::string_view::npos && trimmed(line.substr(colon + 1)) == "connected") {
      devices.push_back(unescaped(line.substr(0, colon)));
    }
  }
  return devices;
}

std::string network_manager_servers(const NetworkTools& tools) {
  std::string servers;
  auto out = output_of(tools.nmcli, {"-t", "-f", "IP4.DNS,IP6.DNS", "device", "show"});
  if (!out) {
    return servers;
  }
  for (std::string_view line : lines_of(*out)) {
    size_t colon = field_end(line);
    if (colon != std::string_view::npos && line.substr(0, colon).find(".DNS") != line.npos) {
      servers += unescaped(trimmed(line.substr(colon + 1))) + "\n";
    }
  }
  return servers;
}

// The interfaces that are up, loopback aside.
std::vector<std::string> up_interfaces() {
  std::vector<std::string> names;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return names;
  }
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    bool up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
    // getifaddrs lists an interface once per address, so a name can come up several times; only
    // its first entry is added.
    if (up && std::find(names.begin(), names.end(), entry->ifa_name) == names.end()) {
      names.emplace_back(entry->ifa_name);
    }
  }
  freeifaddrs(list);
  return names;
}

// Covers the interfaces that are up at this moment; one that comes up later needs another call.
// The "~." route draws names that no more specific domain claims to these servers, rather than to
// those of another interface.
void point_resolved_at_agent(const NetworkTools& tools) {
  for (const auto& name : up_interfaces()) {
    run_program(tools.resolvectl, {"dns", name, kLocalV4, kLocalV6});
    run_program(tools.resolvectl, {"domain", name, "~."});
  }
}

// Names already looked up must not be answered from a cache that the agent's
// resolver never saw. Each cache that does not run is no failure.
void flush_dns_caches(const NetworkTools& tools) {
  run_program(tools.resolvectl, {"flush-caches"});
  run_program(tools.nscd, {"--invalidate=hosts"});
}

// resolved's stub listener, as its resolv.conf names it.
constexpr char kResolvedStub[] = "127.0.0.53";

// Whether the machine's look-ups go through resolved: resolv.conf is a
// link into resolved's folder, or names its stub.
bool resolv_conf_is_resolveds(const NetworkTools& tools) {
  std::error_code error;
  // symlink_status looks at the link itself; a plain status would follow it and report a regular
  // file.
  if (fs::is_symlink(fs::symlink_status(tools.resolv_conf, error))) {
    fs::path target = fs::read_symlink(tools.resolv_conf, error);
    // A relative target counts from the link's folder, not the working directory:
    // "../run/systemd/resolve/stub-resolv.conf" in /etc becomes
    // /run/systemd/resolve/stub-resolv.conf once normalised. Comparing only the folders lets any
    // file in there match.
    if (target.is_relative()) {
      target = tools.resolv_conf.parent_path() / target;
    }
    if (target.lexically_normal().parent_path() == tools.resolved_servers.parent_path()) {
      return true;
    }
  }
  // The line feed in the prefix makes the whole first entry match; a stub listed second does not
  // count.
  return nameservers_in(tools.resolv_conf).starts_with(std::string(kResolvedStub) + "\n");
}

// Without ignore-auto-dns the servers handed out by the network would stay in use beside the
// agent's.
void point_network_manager_at_agent(const NetworkTools& tools) {
  for (const auto& device : connected_devices(tools)) {
    run_program(tools.nmcli,
                {"device", "modify", device, "ipv4.dns", kLocalV4, "ipv4.ignore-auto-dns", "yes",
                 "ipv6.dns", kLocalV6, "ipv6.ignore-auto-dns", "yes"});
  }
}

bool is_agents_resolv_conf(const fs::path& file) {
  auto content = read_regular_file(file, kMaxResolvConfBytes);
  return content && *content && **content == kAgentResolvConf;
}

// The old file gets a second name through a hard link before the new one goes in, so the
// replacement must never write into the old file's content: both names share it. Where no
// resolv.conf existed, nothing is kept and the agent's file is simply written.
void write_agent_resolv_conf(const NetworkTools& tools) {
  const fs::path& target = tools.resolv_conf;
  const fs::path kept = kept_resolv_conf(tools);
  if (is_agents_resolv_conf(target)) {
    return;
  }
  std::error_code error;
  // The first call keeps the machine's own file (a symbolic link stays one);
  // the agent's own file is never kept, or restoring would bring it back.
  if (!fs::exists(fs::symlink_status(kept, error)) &&
      fs::exists(fs::symlink_status(target, error)) && link(target.c_str(), kept.c_str()) != 0) {
    return;  // without a copy of the old settings nothing is replaced
  }
  fs::path temp = target;
  temp += ".tarnwick-new";
  std::string_view content = kAgentResolvConf;
  replace_file_durably(target, temp,
                       {reinterpret_cast<const uint8_t*>(content.data()), content.size()}, 0644);
}

}  // namespace

// Both conditions are needed for resolved: resolv.conf may still lead to it while it is not
// running. It is asked first because NetworkManager can run on the same machine and merely feed
// it.
DnsManager dns_manager(const NetworkTools& tools) {
  if (resolv_conf_is_resolveds(tools) && output_of(tools.resolvectl, {"status"})) {
    return DnsManager::kResolved;
  }
  return network_manager_runs(tools) ? DnsManager::kNetworkManager : DnsManager::kResolvConf;
}

// The suffix is appended to the file name, giving "/etc/resolv.conf.tarnwick-before" for
// "/etc/resolv.conf". With another suffix, files kept earlier would no longer be found or
// restored.
fs::path kept_resolv_conf(const NetworkTools& tools) {
  fs::path kept = tools.resolv_conf;
  kept += ".tarnwick-before";
  return kept;
}

std::string current_dns_servers(const NetworkTools& tools) {
  switch (dns_manager(tools)) {
    case DnsManager::kResolved:
      return nameservers_in(tools.resolved_servers);
    case DnsManager::kNetworkManager:
      return network_manager_servers(tools);
    case DnsManager::kResolvConf:
      break;
  }
  std::error_code error;
  // While a kept file exists it is the one to read, since the live one may name only the agent's
  // own addresses.
  bool kept = fs::exists(fs::symlink_status(kept_resolv_conf(tools), error));
  return nameservers_in(kept ? kept_resolv_conf(tools) : tools.resolv_conf);
}

void point_dns_at_agent(const NetworkTools& tools) {
  switch (dns_manager(tools)) {
    case DnsManager::kResolved:
      point_resolved_at_agent(tools);
      break;
    case DnsManager::kNetworkManager:
      point_network_manager_at_agent(tools);
      break;
    case DnsManager::kResolvConf:
      write_agent_resolv_conf(tools);
      break;
  }
  // Comes after the switch; flushed earlier, the caches could fill again with answers from the old
  // servers.
  flush_dns_caches(tools);
}

// Takes no notice of the current manager, which may have changed since the switch. A failed rename
// leaves the kept file where it is, so a later call can try again. The revert goes through every
// interface, not just those that are up, because one may have gone down in the meantime.
void restore_system_dns(const NetworkTools& tools) {
  const fs::path kept = kept_resolv_conf(tools);
  std::error_code error;
  if (fs::exists(fs::symlink_status(kept, error))) {
    fs::rename(kept, tools.resolv_conf, error);
  }
  // The revert first: it wipes whatever NetworkManager had pushed into
  // resolved, which the re-apply then pushes again.
  for (const auto& name : network_interfaces()) {
    run_program(tools.resolvectl, {"revert", name});
  }
  if (network_manager_runs(tools)) {
    for (const auto& device : connected_devices(tools)) {
      run_program(tools.nmcli, {"device", "reapply", device});
    }
  }
  flush_dns_caches(tools);
}

// The second test covers a machine that had no resolv.conf before, where there is no kept file to
// find.
bool agent_resolv_conf_in_place(const NetworkTools& tools) {
  std::error_code error;
  return fs::exists(fs::symlink_status(kept_resolv_conf(tools), error)) ||
         is_agents_resolv_conf(tools.resolv_conf);
}

// Unlike up_interfaces this includes loopback and interfaces that are down. The array ends at an
// entry with index 0; if the system gives no list, the result is empty.
std::vector<std::string> network_interfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
      names.emplace_back(entry->if_name);
    }
    if_freenameindex(list);
  }
  return names;
}

}  // namespace tarnwick_platform
