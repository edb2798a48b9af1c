/*
 * Subscribes to the kernel's process events over a netlink socket and turns the queued reports
 * into a sorted list of process ids. Opening binds the socket to the event group, sends the listen
 * request and reads until the acknowledgement arrives; only then does an object exist to drain.
 * Both the acknowledgement wait and the drain go through the same non-blocking datagram reader and
 * the same message walker. Anything that leaves the ids incomplete, whether an overflow, a failed
 * read or an unknown kind of event, ends up in the one lost flag.
 */
#include "platform/process_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace tarnwick_platform {
namespace {

constexpr auto kAcknowledgementWait = std::chrono::milliseconds(500);

// Reads errno as it stands, so call it directly after the failed system call, before anything else
// can overwrite it.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// kLost means the receive queue overflowed but the socket can still be read; kFailed is any other
// error, after which callers stop reading.
enum class Read { kMessage, kNone, kLost, kFailed };

// One datagram from the kernel into `buffer`; datagrams of other senders
// are read and dropped.
Read read_datagram(int fd, std::vector<char>& buffer, ssize_t& size) {
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    size = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (size < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Read::kNone;
      }
      return errno == ENOBUFS ? Read::kLost : Read::kFailed;
    }
    // Port id 0 belongs to the kernel; sockets of user processes have other numbers.
    if (sender.nl_pid == 0) {
      return Read::kMessage;
    }
  }
}

// Calls `on_event` for each process event in a datagram from the kernel.
template <class OnEvent>
void for_each_event(const char* data, ssize_t size, const OnEvent& on_event) {
  // NLMSG_NEXT lowers size by each message it passes, so NLMSG_OK ends the walk at the end of the
  // datagram or at a truncated message.
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, size);
       header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) {
      continue;
    }
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC ||
        message->len < sizeof(proc_event)) {
      continue;
    }
    proc_event event;
    // Copied out because the data is not aligned for proc_event: after a 16-byte netlink header
    // and a 20-byte connector header it starts at offset 36, while the event holds a 64-bit
    // timestamp.
    std::memcpy(&event, message->data, sizeof event);
    on_event(event);
  }
}

// The process (thread group) an event is about; none for reports about
// threads alone, which change nothing a process list holds.
std::optional<uint32_t> process_of(const proc_event& event, bool& unknown) {
  switch (event.what) {
    case proc_event::PROC_EVENT_NONE:
      return std::nullopt;
    case proc_event::PROC_EVENT_FORK:
      // A new thread is reported as a fork too: child 1205 in group 1200 is skipped, child 1205 in
      // group 1205 is a new process.
      if (event.event_data.fork.child_pid != event.event_data.fork.child_tgid) {
        return std::nullopt;
      }
      return static_cast<uint32_t>(event.event_data.fork.child_tgid);
    case proc_event::PROC_EVENT_EXEC:
      return static_cast<uint32_t>(event.event_data.exec.process_tgid);
    case proc_event::PROC_EVENT_UID:
    case proc_event::PROC_EVENT_GID:
      return static_cast<uint32_t>(event.event_data.id.process_tgid);
    case proc_event::PROC_EVENT_SID:
      return static_cast<uint32_t>(event.event_data.sid.process_tgid);
    case proc_event::PROC_EVENT_PTRACE:
      return static_cast<uint32_t>(event.event_data.ptrace.process_tgid);
    case proc_event::PROC_EVENT_COMM:
      // A new name (threads rename themselves often) changes none of what
      // a process list holds.
      return std::nullopt;
    case proc_event::PROC_EVENT_COREDUMP:
      return static_cast<uint32_t>(event.event_data.coredump.process_tgid);
    case proc_event::PROC_EVENT_EXIT:
      // A thread that ends leaves its process running.
      if (event.event_data.exit.process_pid != event.event_data.exit.process_tgid) {
        return std::nullopt;
      }
      return static_cast<uint32_t>(event.event_data.exit.process_tgid);
  }
  // A report of a kind this code does not know: the caller lists in full.
  unknown = true;
  return std::nullopt;
}

// Waits for the kernel's answer to the subscription.
tl::expected<void, std::string> await_acknowledgement(int fd) {
  std::vector<char> buffer(8192);
  const auto deadline = std::chrono::steady_clock::now() + kAcknowledgementWait;
  for (;;) {
    // Worked out anew on each pass, so interruptions and unrelated events cannot stretch the wait.
    // Less than a whole millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return tl::make_unexpected(
          "the kernel did not answer the subscription to process events (another namespace?)");
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return tl::make_unexpected(errno_text("poll"));
    }
    ssize_t size = 0;
    const Read read = read_datagram(fd, buffer, size);
    if (read == Read::kFailed) {
      return tl::make_unexpected(errno_text("recvfrom"));
    }
    // Reached when poll timed out or was interrupted, or when reports were dropped; the deadline
    // check above decides whether to go on.
    if (read != Read::kMessage) {
      continue;
    }
    // Stays empty until an acknowledgement is seen, which sets it apart from one carrying error 0.
    // Other events read here are discarded; LinuxProcessSource lists in full at its first snapshot
    // anyway.
    std::optional<uint32_t> error;
    for_each_event(buffer.data(), size, [&](const proc_event& event) {
      if (event.what == proc_event::PROC_EVENT_NONE) {
        error = event.event_data.ack.err;
      }
    });
    if (error) {
      if (*error != 0) {
        return tl::make_unexpected("process events refused: " +
                                   std::string(std::strerror(static_cast<int>(*error))));
      }
      return {};
    }
  }
}

}  // namespace

tl::expected<std::unique_ptr<ProcessEvents>, std::string> ProcessEvents::open(
    size_t receive_buffer) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd.valid()) {
    return tl::make_unexpected(errno_text("netlink socket"));
  }
  const int size = static_cast<int>(receive_buffer);
  // The forced size may exceed the system's limit but needs privilege; the plain option is capped
  // at that limit. A smaller buffer only makes lost reports likelier, so the second result is not
  // checked.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // A bit mask of groups, not a number: CN_IDX_PROC is 1, and bit 0 stands for group 1. The bind
  // must come before the request, since the acknowledgement is sent to this group.
  address.nl_groups = CN_IDX_PROC;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return tl::make_unexpected(errno_text("bind to process events"));
  }
  // A netlink header, the connector's header and the operation, one after
  // the other as the kernel reads them.
  constexpr size_t kPayload = sizeof(cn_msg) + sizeof(proc_cn_mcast_op);
  alignas(nlmsghdr) char request[NLMSG_SPACE(kPayload)] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  // 16 bytes of header plus a payload of 20 and 4 make 40.
  header->nlmsg_len = NLMSG_LENGTH(kPayload);
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op operation = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &operation, sizeof operation);
  if (::send(fd.get(), request, header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len)) {
    return tl::make_unexpected(errno_text("subscribe to process events"));
  }
  if (auto acknowledged = await_acknowledgement(fd.get()); !acknowledged) {
    return tl::make_unexpected(acknowledged.error());
  }
  return std::unique_ptr<ProcessEvents>(new ProcessEvents(std::move(fd)));
}

ProcessEvents::~ProcessEvents() = default;

ProcessEvents::Drained ProcessEvents::drain() {
  Drained drained;
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t size = 0;
    const Read read = read_datagram(socket_.get(), buffer, size);
    if (read == Read::kNone) {
      break;
    }
    // After an overflow the reading goes on, so that the queue is empty when the caller starts its
    // full listing.
    if (read != Read::kMessage) {
      // Dropped reports, or a socket that no longer reads: only a full
      // listing is sure to be right.
      drained.lost = true;
      if (read == Read::kFailed) {
        break;
      }
      continue;
    }
    for_each_event(buffer.data(), size, [&](const proc_event& event) {
      // An unknown kind of event sets lost through this reference; process_of never clears it, so
      // an earlier loss survives later events.
      if (const auto pid = process_of(event, drained.lost)) {
        drained.pids.push_back(*pid);
      }
    });
  }
  // Sorted first because unique removes only neighbouring repeats: 7, 3, 7 becomes 3, 7.
  std::sort(drained.pids.begin(), drained.pids.end());
  drained.pids.erase(std::unique(drained.pids.begin(), drained.pids.end()), drained.pids.end());
  return drained;
}

}  // namespace tarnwick_platform
