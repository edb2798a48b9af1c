#pragma once

// Whole-file reads and crash-safe replacement of files.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace tarnwick_platform {

// The whole content of `path`; nothing when the file does not exist; the
// system's error text for any other failure.
tl::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path);

// The content of the regular file `path`, for files that someone else may
// have put in place: nothing when it does not exist; an error when it is no
// regular file (a FIFO, a device, a folder) or holds more than `max_bytes`.
// A symbolic link is followed.
tl::expected<std::optional<std::string>, std::string> read_regular_file(
    const std::filesystem::path& path, size_t max_bytes);

// The content of a file that someone else controls (a user's desktop entry,
// a file inside a process's root), or nothing. Only a regular file of at
// most `limit` bytes is read: the path may name a FIFO that would block the
// open forever, a device such as /dev/zero that never ends, or a device
// whose mere opening does something, so the type is checked on a handle
// that does not open the file itself. An empty file, and the pseudo files of
// /proc and /sys (which report no size), give nothing. Symlinks are followed.
std::optional<std::string> read_untrusted_file(const std::filesystem::path& path, size_t limit);

// The first `count` bytes (fewer when the file is shorter) of a file that
// someone else controls, under the same rules, whatever its size.
std::optional<std::string> read_untrusted_prefix(const std::filesystem::path& path, size_t count);

// A file's size and modification time in whole seconds since 1970, the
// fractions dropped.
struct FileStamp {
  uint64_t size = 0;
  uint64_t modified_seconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`, links followed; nothing when it cannot be read or
// the modification time lies before 1970.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Hands the whole content of the regular file `path` (links followed) to
// `consume`, piece by piece, so a large file is never held whole. False when
// it is no regular file, cannot be read, or does not carry `expected` when
// opened: the caller then learnt nothing about the version it stamped.
bool read_whole_file(const std::filesystem::path& path, const FileStamp& expected,
                     const std::function<void(std::span<const uint8_t>)>& consume);

// Replaces `target` with `content` so that after a crash the target holds
// either its old or its new content in full: writes `temp` (created or
// truncated, given `mode`), flushes it to disk, renames it over `target` and
// flushes the folder so the rename itself is on disk. On failure `target` is
// unchanged and `temp` may remain; the next call overwrites it.
tl::expected<void, std::string> replace_file_durably(const std::filesystem::path& target,
                                                     const std::filesystem::path& temp,
                                                     std::span<const uint8_t> content, mode_t mode);

// Creates `target` with `content` and `mode` unless it exists. The content
// is written to a temporary file beside it, flushed and linked into place, so
// `target` never appears half written and of two concurrent creators exactly
// one succeeds; the other gets the system's text for EEXIST.
tl::expected<void, std::string> create_file_durably(const std::filesystem::path& target,
                                                    std::span<const uint8_t> content, mode_t mode);

// Creates `folder` and each missing folder above it with `mode` (whatever
// the umask); folders that exist are left as they are.
tl::expected<void, std::string> create_folders(const std::filesystem::path& folder, mode_t mode);

// From now on, files and folders that this process or a program it starts
// creates without a mode of their own are readable by their owner alone
// (umask 077). Those that others must read get their mode explicitly.
void keep_new_files_private();

// Flushes a folder's entries (a rename or link made in it) to disk.
tl::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// Writes all of `content` to `fd`, retrying interrupted and partial writes.
bool write_all(int fd, std::span<const uint8_t> content);

}  // namespace tarnwick_platform
