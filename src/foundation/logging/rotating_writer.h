// RotatingWriter: the file sink's writer. Daily log files in one folder,
// named stem "_" local date ".log" ("qel_2026-12-14.log"), with "-1", "-2"
// and so on before ".log" once a file has reached the size limit; after each
// rotation a background task deletes all but the two newest log files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/log/handlers.h"
#include "foundation/runtime/clock.h"

namespace qel::logging {

class RotatingWriter final : public log::Writer {
 public:
  // Use NewRotatingWriter.
  RotatingWriter(std::string dir, std::string stem, int max_size_mb, const runtime::Clock& clock);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes `data` to the open file, rotating first when no file is open, when
  // the local date has changed since the file was opened, or when the write
  // would take the file past the limit. A failed rotation writes nothing and
  // returns its error. Any thread.
  Expected<size_t> Write(std::string_view data) override;
  // Forces the open file's data to disk. Any thread.
  Status Flush();

  // The path of the open file ("" when none) and its number within the day.
  std::string CurrentPath() const;
  int Index() const;

 private:
  friend Expected<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string, std::string, int,
                                                                     const runtime::Clock&);
  // mu_ held.
  Status Rotate();
  std::string NameFor(const std::string& day, int index) const;

  const std::string dir_;
  const std::string stem_;
  const uint64_t max_bytes_;
  runtime::Clock clock_;

  mutable std::mutex mu_;
  std::string current_day_;
  std::string current_path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  int index_ = 0;
};

// Makes `dir` (with its parents, mode 0755) and opens the first file of the
// day that is still below `max_size_mb` MiB. Fails with the folder's or the
// file's error ("mkdir <dir>: permission denied", "open <file>: ..."). The
// local date is read from `clock`. Any thread.
Expected<std::shared_ptr<RotatingWriter>> NewRotatingWriter(
    std::string dir, std::string stem, int max_size_mb,
    const runtime::Clock& clock = runtime::RealClock());

// Deletes every file in `dir` named stem "_" ... ".log" except the two most
// recently modified. Fails when the folder cannot be listed; a file that cannot
// be deleted is reported ("Failed to delete log: %v") and the rest go on.
Status CleanupOldLogs(const std::string& dir, const std::string& stem);

// The local date of `t` as "2026-12-14".
std::string LocalDate(runtime::WallTime t);

}  // namespace qel::logging
