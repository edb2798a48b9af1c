#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace tarnwick_platform {
namespace {

tl::unexpected<std::string> errno_failure() {
  return tl::make_unexpected(system_error_text(errno));
}

// Writes `content` to a new file and flushes it to disk.
tl::expected<void, std::string> write_flushed(const std::filesystem::path& path,
                                              std::span<const uint8_t> content, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  // A file left by an earlier attempt keeps its old mode.
  if (!fd.valid() || fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), content) ||
      fsync(fd.get()) != 0) {
    return errno_failure();
  }
  return {};
}

// A temporary name beside `target` that no other thread or process uses now.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = target;
  temp += ".new" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  return temp;
}

// Reads until the end, or until more than `limit` bytes are in hand (the
// caller then knows the file is too long).
tl::expected<std::string, std::string> read_up_to(int fd, size_t limit) {
  std::string content;
  char buffer[8192];
  while (content.size() <= limit) {
    const size_t room = limit - content.size();  // one byte more shows an overlong file
    const size_t wanted = room < sizeof buffer ? room + 1 : sizeof buffer;
    const ssize_t n = read(fd, buffer, wanted);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return errno_failure();
    }
  }
  return content;
}

struct OpenedFile {
  UniqueFd fd;
  uint64_t size = 0;
};

// Opens a regular file with content for reading, or nothing.
std::optional<OpenedFile> open_untrusted_regular_file(const std::filesystem::path& path) {
  // An O_PATH handle reaches the file without running a driver's open and
  // without blocking; the file is then opened through that very handle, so
  // the path cannot be swapped between the check and the open.
  const UniqueFd handle(open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  // Files of /proc and /sys pass for regular ones but report no size, and
  // some of them block or change something when read.
  if (!handle.valid() || fstat(handle.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size <= 0) {
    return std::nullopt;
  }
  const std::string reopen = "/proc/self/fd/" + std::to_string(handle.get());
  OpenedFile file{UniqueFd(open(reopen.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
                  static_cast<uint64_t>(info.st_size)};
  if (!file.fd.valid()) {
    return std::nullopt;
  }
  return file;
}

std::optional<FileStamp> stamp_of(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) {
    return std::nullopt;
  }
  return FileStamp{static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_mtim.tv_sec)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return stamp_of(info);
}

bool read_whole_file(const std::filesystem::path& path, const FileStamp& expected,
                     const std::function<void(std::span<const uint8_t>)>& consume) {
  auto file = open_untrusted_regular_file(path);
  struct stat info {};
  if (!file || fstat(file->fd.get(), &info) != 0 || stamp_of(info) != expected) {
    return false;
  }
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(file->fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      consume({buffer, static_cast<size_t>(n)});
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

tl::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return std::optional<std::string>{};
    }
    return errno_failure();
  }
  return read_up_to(fd.get(), std::numeric_limits<size_t>::max()).map([](std::string content) {
    return std::optional<std::string>(std::move(content));
  });
}

tl::expected<std::optional<std::string>, std::string> read_regular_file(
    const std::filesystem::path& path, size_t max_bytes) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return std::optional<std::string>{};
    }
    return errno_failure();
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    return errno_failure();
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::make_unexpected("not a regular file");
  }
  auto content = read_up_to(fd.get(), max_bytes);
  if (!content) {
    return tl::make_unexpected(content.error());
  }
  if (content->size() > max_bytes) {
    return tl::make_unexpected("larger than " + std::to_string(max_bytes) + " bytes");
  }
  return std::optional<std::string>(std::move(*content));
}

std::optional<std::string> read_untrusted_file(const std::filesystem::path& path, size_t limit) {
  auto file = open_untrusted_regular_file(path);
  if (!file || file->size > limit) {
    return std::nullopt;
  }
  // The size can grow after the check: the read itself stops past the limit.
  auto content = read_up_to(file->fd.get(), limit);
  if (!content || content->size() > limit) {
    return std::nullopt;
  }
  return std::move(*content);
}

std::optional<std::string> read_untrusted_prefix(const std::filesystem::path& path, size_t count) {
  auto file = open_untrusted_regular_file(path);
  if (!file || count == 0) {
    return std::nullopt;
  }
  auto content = read_up_to(file->fd.get(), count - 1);
  if (!content) {
    return std::nullopt;
  }
  return std::move(*content);
}

bool write_all(int fd, std::span<const uint8_t> content) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    content = content.subspan(static_cast<size_t>(n));
  }
  return true;
}

tl::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) {
    return errno_failure();
  }
  return {};
}

tl::expected<void, std::string> replace_file_durably(const std::filesystem::path& target,
                                                     const std::filesystem::path& temp,
                                                     std::span<const uint8_t> content,
                                                     mode_t mode) {
  if (auto written = write_flushed(temp, content, mode); !written) {
    return written;
  }
  // Without the fsync above a crash after the rename could leave an empty
  // file in place of the old content; without the folder's fsync the rename
  // itself could be lost.
  if (rename(temp.c_str(), target.c_str()) != 0) {
    return errno_failure();
  }
  return sync_folder(target.parent_path());
}

tl::expected<void, std::string> create_file_durably(const std::filesystem::path& target,
                                                    std::span<const uint8_t> content, mode_t mode) {
  std::filesystem::path temp = temporary_beside(target);
  auto written = write_flushed(temp, content, mode);
  int link_error = written && link(temp.c_str(), target.c_str()) != 0 ? errno : 0;
  unlink(temp.c_str());
  if (!written) {
    return written;
  }
  if (link_error != 0) {
    return tl::make_unexpected(system_error_text(link_error));
  }
  return sync_folder(target.parent_path());
}

void keep_new_files_private() {
  umask(077);
}

tl::expected<void, std::string> create_folders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path parent = folder.parent_path();
  if (!folder.has_relative_path() || parent == folder) {
    return {};
  }
  if (mkdir(folder.c_str(), mode) != 0) {
    if (errno == EEXIST) {
      return {};
    }
    if (errno != ENOENT) {
      return errno_failure();
    }
    if (auto made = create_folders(parent, mode); !made) {
      return made;
    }
    if (mkdir(folder.c_str(), mode) != 0) {
      return errno == EEXIST ? tl::expected<void, std::string>{} : errno_failure();
    }
  }
  // The umask may have narrowed the mode.
  if (chmod(folder.c_str(), mode) != 0) {
    return errno_failure();
  }
  return {};
}

}  // namespace tarnwick_platform
