#include "platform/tests/veth_pair.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/spawn.h"

namespace tarnwick_platform::testing_support {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

bool run(const std::vector<std::string>& args) {
  auto result = run_program(args.front(), {args.begin() + 1, args.end()});
  return result && result->succeeded();
}

}  // namespace

VethPair::VethPair(std::string_view tag, int network, Families families) {
  if (geteuid() != 0) {
    failure_ = "network namespaces need root";
    return;
  }
  // The process id keeps the names apart from every other test running now;
  // names left by an earlier run that died with this id are stale.
  const std::string id = std::to_string(getpid());
  const char sides[2] = {'a', 'b'};
  subnet_ = "10." + std::to_string(network) + "." + std::to_string(getpid() % 250) + ".";
  char subnet6[32];
  std::snprintf(subnet6, sizeof subnet6, "fd00:%d:%x::", network, getpid() & 0xffff);
  for (int side = 0; side < 2; ++side) {
    netns_[side] = "twk-" + std::string(tag) + "-" + id + "-" + sides[side];
    link_[side] = "twk" + std::string(tag.substr(0, 1)) + id + sides[side];
    if (families != Families::kIpv6)
      address_[side] = subnet_ + std::to_string(side + 1);
    if (families != Families::kIpv4)
      address6_[side] = subnet6 + std::to_string(side + 1);
    run({kIp, "netns", "delete", netns_[side]});
  }
  bool made = run({kIp, "netns", "add", netns_[0]});
  made = run({kIp, "netns", "add", netns_[1]}) && made;
  made = made && run({kIp, "link", "add", link_[0], "netns", netns_[0], "type", "veth", "peer",
                      "name", link_[1], "netns", netns_[1]});
  for (int side = 0; side < 2 && made; ++side) {
    const std::string& netns = netns_[side];
    const std::string& link = link_[side];
    // No link-local address: the unique-local one is the link's only one;
    // and no duplicate detection, which would hold it back for a while.
    made =
        (address_[side].empty() ||
         run({kIp, "-n", netns, "addr", "add", address_[side] + "/24", "dev", link})) &&
        (address6_[side].empty() ||
         (run({kIp, "-n", netns, "link", "set", link, "addrgenmode", "none"}) &&
          run({kIp, "-n", netns, "addr", "add", address6_[side] + "/64", "dev", link, "nodad"}))) &&
        run({kIp, "-n", netns, "link", "set", link, "up"}) &&
        run({kIp, "-n", netns, "link", "set", "lo", "up"});
  }
  if (!made)
    failure_ = "cannot make two network namespaces joined by veth here";
}

VethPair::~VethPair() {
  for (const auto& netns : netns_) {
    if (!netns.empty())
      run({kIp, "netns", "delete", netns});
  }
}

bool VethPair::move_address(int side, int host) {
  const std::string next = subnet_ + std::to_string(host);
  // The old one goes first: deleting a primary address also deletes the
  // other addresses of its subnet.
  if (!run({kIp, "-n", netns_[side], "addr", "del", address_[side] + "/24", "dev", link_[side]}))
    return false;
  if (!run({kIp, "-n", netns_[side], "addr", "add", next + "/24", "dev", link_[side]}))
    return false;
  address_[side] = next;
  return true;
}

}  // namespace tarnwick_platform::testing_support
