/*
 * Reads CPU time, processor count and file sizes straight from the operating system and returns
 * failures as values. The functions keep no state between calls, so a caller that wants a rate or
 * a cached size has to hold the earlier reading itself.
 */
#include "collectors/systemtelemetry/process_usage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qel::collectors {
namespace {

namespace fs = std::filesystem;

Error PathError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Error(std::string(op) + " " + path.string() + ": " + ec.message());
}

// The second code covers a parent folder replaced by a plain file between listing and reading.
bool Vanished(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

Expected<uint64_t> CPUMicros() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return Unexpected(std::string("getrusage: ") + std::strerror(errno));
  }
  // Folds seconds and microseconds into one count: 2 s and 500000 us give 2500000.
  auto micros = [](const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1'000'000u + static_cast<uint64_t>(tv.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

unsigned LogicalCPUs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

Expected<uint64_t> DirSize(const std::string& root, const runtime::Context& ctx) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Unexpected(PathError("lstat", root, ec));
  uint64_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end;) {
    // Checked once per entry, so cancelling waits for at most the entry in hand.
    if (auto err = ctx.Err()) return Unexpected(*err);
    const fs::directory_entry& entry = *it;
    // The link itself is examined, not its target, so a link to a large file adds nothing.
    fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      if (!Vanished(ec)) return Unexpected(PathError("lstat", entry.path(), ec));
      ec.clear();
    } else if (fs::is_regular_file(status)) {
      uintmax_t size = entry.file_size(ec);
      if (ec) {
        if (!Vanished(ec)) return Unexpected(PathError("stat", entry.path(), ec));
        ec.clear();
      } else {
        // This is the file's length, not its allocated blocks, and a file with two hard links
        // below the root counts twice.
        total += size;
      }
    }
    it.increment(ec);
    if (ec) {
      // A folder that went away under the walk is skipped with its contents.
      if (!Vanished(ec)) return Unexpected(PathError("readdir", entry.path(), ec));
      ec.clear();
    }
  }
  return total;
}

Expected<uint64_t> BinarySize() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return Unexpected("cannot find executable path");
  uintmax_t size = fs::file_size(exe, ec);
  if (ec) return Unexpected(PathError("stat", exe, ec));
  return static_cast<uint64_t>(size);
}

}  // namespace qel::collectors
