#include "platform/mdns.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

namespace tarnwick_platform {
namespace {

// Anyone on the network can announce services of our type; what they can
// make us hold stays bounded.
constexpr size_t kMaxResolvers = 256;
constexpr size_t kMaxQueuedResults = 1024;

// "_twk._udp.local." as Avahi takes it: the type "_twk._udp" and the domain
// "local". Fails for a name outside .local.
tl::expected<std::pair<std::string, std::string>, std::string> split_service_type(
    std::string_view full_type) {
  constexpr std::string_view kLocal = ".local.";
  if (!full_type.ends_with(kLocal) || full_type.size() == kLocal.size()) {
    return tl::unexpected("the service type " + std::string(full_type) + " is not in .local.");
  }
  return std::pair{std::string(full_type.substr(0, full_type.size() - kLocal.size())),
                   std::string("local")};
}

// The label of a host name in .local. ("abc.local." → "abc").
tl::expected<std::string, std::string> host_label(std::string_view host_name) {
  constexpr std::string_view kLocal = ".local.";
  if (!host_name.ends_with(kLocal) || host_name.size() == kLocal.size()) {
    return tl::unexpected("the host name " + std::string(host_name) + " is not in .local.");
  }
  std::string_view label = host_name.substr(0, host_name.size() - kLocal.size());
  if (label.find('.') != std::string_view::npos) {
    return tl::unexpected("the host name " + std::string(host_name) + " has more than one label");
  }
  return std::string(label);
}

// A host name that says nothing about this machine, for the time when
// nothing is announced: the responder always owns one.
std::string anonymous_host_label() {
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Avahi logs to syslog or stderr by default; the agent keeps its own log.
void silent_log(AvahiLogLevel, const char*) {}

class AvahiMdns : public Mdns {
 public:
  ~AvahiMdns() override {
    if (poll_ != nullptr) {
      avahi_threaded_poll_stop(poll_);
    }
    // The poll thread has ended: everything below runs alone.
    for (auto& [key, resolver] : resolvers_) {
      avahi_s_service_resolver_free(resolver);
    }
    if (browser_ != nullptr) avahi_s_service_browser_free(browser_);
    for (auto& [name, group] : groups_) avahi_s_entry_group_free(group);
    if (server_ != nullptr) avahi_server_free(server_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  tl::expected<void, std::string> start() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return tl::unexpected(std::string("cannot create the mDNS event loop"));
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    const std::string label = anonymous_host_label();
    config.host_name = avahi_strdup(label.c_str());
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.use_ipv6 = 1;
    // Peers are on the network, not on this host; and multicast on the
    // loopback interface can stall the responder's start where it has no
    // IPv6 multicast route.
    config.deny_interfaces = avahi_string_list_add(nullptr, "lo");
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, nullptr, nullptr, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) return tl::unexpected(std::string(avahi_strerror(error)));
    if (avahi_threaded_poll_start(poll_) < 0) {
      return tl::unexpected(std::string("cannot start the mDNS thread"));
    }
    return {};
  }

  tl::expected<void, std::string> announce(const MdnsAnnouncement& announcement) override {
    auto type = split_service_type(announcement.service_type);
    if (!type) return tl::unexpected(type.error());
    auto label = host_label(announcement.host_name);
    if (!label) return tl::unexpected(label.error());
    const std::string full_name = announcement.instance + "." + announcement.service_type;

    Locked lock(poll_);
    if (groups_.contains(full_name)) {
      return tl::unexpected(full_name + " is announced already");
    }
    // The responder publishes its host name with every interface address
    // and follows address changes; the announcement's host is that name.
    if (int rc = avahi_server_set_host_name(server_, label->c_str());
        rc < 0 && rc != AVAHI_ERR_NO_CHANGE) {
      return tl::unexpected(std::string(avahi_strerror(rc)));
    }
    AvahiSEntryGroup* group = avahi_s_entry_group_new(server_, nullptr, nullptr);
    if (group == nullptr) return tl::unexpected(server_error());
    int rc = avahi_server_add_service_strlst(
        server_, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
        announcement.instance.c_str(), type->first.c_str(), type->second.c_str(), nullptr,
        announcement.port, nullptr);
    if (rc >= 0) rc = avahi_s_entry_group_commit(group);
    if (rc < 0) {
      avahi_s_entry_group_free(group);
      return tl::unexpected(std::string(avahi_strerror(rc)));
    }
    groups_.emplace(full_name, group);
    return {};
  }

  void withdraw(const std::string& full_name) override {
    Locked lock(poll_);
    auto found = groups_.find(full_name);
    if (found == groups_.end()) return;
    avahi_s_entry_group_free(found->second);
    groups_.erase(found);
    if (groups_.empty()) {
      avahi_server_set_host_name(server_, anonymous_host_label().c_str());
    }
  }

  tl::expected<void, std::string> browse(const std::string& service_type) override {
    auto type = split_service_type(service_type);
    if (!type) return tl::unexpected(type.error());
    Locked lock(poll_);
    if (browser_ != nullptr) return tl::unexpected(std::string("already browsing"));
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           type->first.c_str(), type->second.c_str(),
                                           AvahiLookupFlags{}, &AvahiMdns::on_browse, this);
    if (browser_ == nullptr) return tl::unexpected(server_error());
    return {};
  }

  std::optional<MdnsResult> next_result(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(results_mutex_);
    if (!results_ready_.wait_for(lock, timeout, [this] { return !results_.empty(); })) {
      return std::nullopt;
    }
    MdnsResult result = std::move(results_.front());
    results_.pop_front();
    return result;
  }

 private:
  // Holds the responder's lock: its objects are touched only under it or
  // from its own thread (the callbacks).
  class Locked {
   public:
    explicit Locked(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~Locked() { avahi_threaded_poll_unlock(poll_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };

  using ResolverKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

  std::string server_error() const { return avahi_strerror(avahi_server_errno(server_)); }

  void push(MdnsResult result) {
    {
      std::lock_guard lock(results_mutex_);
      if (results_.size() >= kMaxQueuedResults) results_.pop_front();
      results_.push_back(std::move(result));
    }
    results_ready_.notify_one();
  }

  // On the responder's thread.
  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    if (event == AVAHI_BROWSER_NEW) {
      self->start_resolver(interface, protocol, name, type, domain);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      auto found = self->resolvers_.find(ResolverKey{interface, protocol, name});
      if (found != self->resolvers_.end()) {
        avahi_s_service_resolver_free(found->second);
        self->resolvers_.erase(found);
      }
    }
    self->push(MdnsResult{});
  }

  // The resolver stays until the service is removed, so an address change
  // is reported again. Each resolver takes the addresses of the family the
  // service was found over: one free to take either reports whichever came
  // first, often the IPv6 link-local one that no peer can dial, and then
  // never the host's IPv4 address, old or new.
  void start_resolver(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                      const char* type, const char* domain) {
    ResolverKey key{interface, protocol, name};
    if (resolvers_.contains(key) || resolvers_.size() >= kMaxResolvers) return;
    AvahiSServiceResolver* resolver =
        avahi_s_service_resolver_new(server_, interface, protocol, name, type, domain, protocol,
                                     AvahiLookupFlags{}, &on_resolve, this);
    if (resolver != nullptr) resolvers_.emplace(std::move(key), resolver);
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char* type,
                         const char* domain, const char*, const AvahiAddress* address,
                         uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
      self->push(MdnsResult{});
      return;
    }
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    MdnsResult result;
    result.kind = MdnsResult::Kind::kResolved;
    result.full_name = std::string(name) + "." + type + "." + domain + ".";
    result.addresses.emplace_back(text);
    result.port = port;
    self->push(std::move(result));
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::map<std::string, AvahiSEntryGroup*> groups_;
  std::map<ResolverKey, AvahiSServiceResolver*> resolvers_;

  std::mutex results_mutex_;
  std::condition_variable results_ready_;
  std::deque<MdnsResult> results_;
};

}  // namespace

tl::expected<std::unique_ptr<Mdns>, std::string> start_mdns_responder() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { avahi_set_log_function(silent_log); });
  auto mdns = std::make_unique<AvahiMdns>();
  if (auto started = mdns->start(); !started) return tl::unexpected(started.error());
  return std::unique_ptr<Mdns>(std::move(mdns));
}

}  // namespace tarnwick_platform
