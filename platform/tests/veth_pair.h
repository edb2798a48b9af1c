#pragma once

// Two network namespaces, side 0 and side 1, on one veth link, for tests
// that need a real network without touching the machine's: the namespaces,
// the link and their addresses all go when the object goes.

#include <string>
#include <string_view>

namespace tarnwick_platform::testing_support {

// The sides have the addresses <subnet>.1 and <subnet>.2, a /24 of
// 10.<network>.0.0/16 chosen by the process id, and their loopback up.
// With IPv6 they have fd00:<network>:<id>::1 and ::2 instead or besides, a
// /64 of the unique-local range (and no link-local address). `tag` (a few
// letters) keeps the names of one test apart from another's.
class VethPair {
 public:
  enum class Families { kIpv4, kIpv6, kBoth };
  VethPair(std::string_view tag, int network, Families families = Families::kIpv4);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // Empty when both sides are up, else why they could not be made.
  const std::string& failure() const { return failure_; }
  const std::string& netns(int side) const { return netns_[side]; }
  // The IPv4 address side `side` has now, without its prefix length; empty
  // without IPv4.
  const std::string& address(int side) const { return address_[side]; }
  // The IPv6 address of side `side`; empty without IPv6.
  const std::string& address6(int side) const { return address6_[side]; }
  // Gives side `side` the address <subnet>.<host> in place of its current
  // one, as a new lease from the network would. False when `ip` failed.
  bool move_address(int side, int host);

 private:
  std::string netns_[2];
  std::string link_[2];
  std::string address_[2];
  std::string address6_[2];
  std::string subnet_;
  std::string failure_;
};

}  // namespace tarnwick_platform::testing_support
