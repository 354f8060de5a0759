/*
 * Appends log data to dated files and turns to another file when the local date changes or the
 * size limit would be passed. Write decides under mu_ whether to call Rotate, which picks a name,
 * opens the file and sets the size and index that later writes rely on. NewRotatingWriter runs the
 * same Rotate once, so an unusable folder is reported at creation. StartCleanup follows a
 * successful rotation, after mu_ is released.
 */
#include "foundation/logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/calendar/calendar.h"
#include "foundation/fs/folders.h"
#include "foundation/runtime/executor.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"

namespace qel::logging {
namespace {

Error SysError(std::string_view op, std::string_view path, int err) {
  return fs::MakePathError(std::string(op), std::string(path), err);
}

// The clean-up is short (one folder listing, a few removals): it runs on the
// executor rather than on a thread of its own. With the executor's queue full
// it runs here, on the writing thread, rather than not at all.
void StartCleanup(const std::string& dir, const std::string& stem) {
  // Captures copies of both strings, since the task may run after the writer that started it is
  // gone.
  auto cleanup = [dir, stem] {
    if (Status st = CleanupOldLogs(dir, stem); !st) {
      log::Info(text::Sprintf("Log cleanup failed: %v", st.error()));
    }
  };
  if (!runtime::DefaultExecutor().TrySubmit(cleanup)) cleanup();
}

}  // namespace

std::string LocalDate(runtime::WallTime t) {
  const int64_t secs = std::chrono::system_clock::to_time_t(t);
  // The offset is looked up for this very instant, so the date stays right across daylight-saving
  // changes. Padding with zeros gives "2026-03-07" for 7 March.
  const calendar::Date date = calendar::CivilFromUnix(secs, calendar::LocalOffsetAt(secs)).date;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month,
                date.day);
  return buf;
}

// A negative max_size_mb counts as 0, and 1 gives max_bytes_ = 1048576. No file is opened here:
// fd_ stays -1 until Rotate succeeds.
RotatingWriter::RotatingWriter(std::string dir, std::string stem, int max_size_mb,
                               const runtime::Clock& clock)
    : dir_(std::move(dir)),
      stem_(std::move(stem)),
      max_bytes_(static_cast<uint64_t>(max_size_mb < 0 ? 0 : max_size_mb) * 1048576),
      clock_(clock) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) (void)fs::Real().Close(fd_, current_path_);
}

// Index 0 has no number in its name; with the stem "qel", day 2026-12-14 and index 2 the name ends
// in "qel_2026-12-14-2.log".
std::string RotatingWriter::NameFor(const std::string& day, int index) const {
  std::string name = dir_ + "/" + stem_ + "_" + day;
  if (index > 0) name += "-" + std::to_string(index);
  return name + ".log";
}

Status RotatingWriter::Rotate() {
  if (fd_ >= 0) {
    (void)fs::Real().Close(fd_, current_path_);
    // Cleared before the search, so if a later step fails the writer has no open file and the next
    // Write tries to rotate again instead of using a closed descriptor.
    fd_ = -1;
    current_path_.clear();
  }
  current_day_ = LocalDate(clock_.Now());
  // The first file of the day that is missing or still below the limit; a
  // rotation forced by size can reopen the file just closed when it is still
  // below the limit (the write that follows may take it past the limit).
  int index = 0;
  std::string path;
  for (;; ++index) {
    path = NameFor(current_day_, index);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing file is a free name and ends the search. Other errors end the rotation, because
      // the next index could meet the same error again without end.
      if (errno == ENOENT) break;
      return Unexpected(SysError("stat", path, errno));
    }
    // With a limit of 1048576, a first file of exactly that size is passed over and a "-1" file of
    // 500 bytes is taken.
    if (static_cast<uint64_t>(st.st_size) < max_bytes_) break;
  }
  auto opened = fs::OpenAppend(fs::Real(), path, 0644);
  if (!opened) return Unexpected(opened.error());
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because closing the file may change errno.
    const int err = errno;
    (void)fs::Real().Close(fd, path);
    return Unexpected(SysError("stat", path, err));
  }
  // The members are set only after each step has succeeded. size_ starts from the bytes already in
  // the file, so a reopened file keeps counting towards the limit.
  fd_ = fd;
  current_path_ = path;
  size_ = static_cast<uint64_t>(st.st_size);
  index_ = index;
  return Ok();
}

Expected<size_t> RotatingWriter::Write(std::string_view data) {
  bool rotated = false;
  size_t done = 0;
  Status result;
  {
    std::lock_guard lock(mu_);
    // With size_ at 1048000 and a limit of 1048576, 576 more bytes still fit, while 600 would make
    // 1048600 and call Rotate.
    if (fd_ < 0 || LocalDate(clock_.Now()) != current_day_ || size_ + data.size() > max_bytes_) {
      if (Status st = Rotate(); !st) return std::unexpected(st.error());
      rotated = true;
    }
    while (done < data.size()) {
      // A write may take fewer bytes than it was given, so the loop goes on with the rest.
      auto n = fs::Real().Write(fd_, current_path_, data.substr(done));
      if (!n) {
        result = Unexpected(n.error());
        break;
      }
      done += *n;
    }
    // Counts the bytes that were written even when the loop stopped on an error, which keeps size_
    // in step with the file. The caller then gets the error and not the partial count.
    size_ += done;
  }
  // The clean-up task starts outside the lock: starting it may log, and the
  // log may come back to this writer.
  if (rotated) StartCleanup(dir_, stem_);
  if (!result) return std::unexpected(result.error());
  return done;
}

Status RotatingWriter::Flush() {
  // Held during the sync, so no rotation can close fd_ midway; writers wait until it is done.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  return fs::Real().Sync(fd_, current_path_);
}

std::string RotatingWriter::CurrentPath() const {
  std::lock_guard lock(mu_);
  return current_path_;
}

int RotatingWriter::Index() const {
  std::lock_guard lock(mu_);
  return index_;
}

Expected<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string dir, std::string stem,
                                                            int max_size_mb,
                                                            const runtime::Clock& clock) {
  if (Status st = fs::MakeDirs(fs::Real(), dir, 0755); !st) return std::unexpected(st.error());
  auto writer =
      std::make_shared<RotatingWriter>(std::move(dir), std::move(stem), max_size_mb, clock);
  {
    // Rotate expects mu_ to be held. The inner block releases it before the clean-up starts, since
    // that may log.
    std::lock_guard lock(writer->mu_);
    if (Status st = writer->Rotate(); !st) return std::unexpected(st.error());
  }
  StartCleanup(writer->dir_, writer->stem_);
  return writer;
}

Status CleanupOldLogs(const std::string& dir, const std::string& stem) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(SysError("open", dir, errno));
  struct LogFile {
    std::string path;
    struct timespec mtime;
  };
  std::vector<LogFile> files;
  // The underscore belongs to the match: the stem "qel" does not pick up a file such as
  // "qelx_1.log".
  const std::string prefix = stem + "_";
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // unreadable details: left alone
    files.push_back(LogFile{std::move(path), st.st_mtim});
  }
  ::closedir(d);
  // Newest first by modification time, not by the date in the name. Nanoseconds decide between
  // files changed within the same second.
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  // Starting at 2 spares the two newest: five files lose three, and two or fewer lose none.
  for (size_t i = 2; i < files.size(); ++i) {
    if (::unlink(files[i].path.c_str()) != 0) {
      log::Info(
          text::Sprintf("Failed to delete log: %v", SysError("remove", files[i].path, errno)));
    }
  }
  return Ok();
}

}  // namespace qel::logging
