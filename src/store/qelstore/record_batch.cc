#include "store/qelstore/record_batch.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/text/format.h"
#include "store/qelstore/disk.h"

namespace qel::qelstore {
namespace {
constexpr size_t kWriterSize = 4096;
}

ActiveRecordBatch::ActiveRecordBatch(int fd, std::string path, int64_t batch_start,
                                     std::string dataset, std::vector<std::string> lines)
    : fd_(fd), path_(std::move(path)), batch_start_(batch_start), dataset_(std::move(dataset)) {
  for (auto& line : lines) {
    records_size_ += line.size();
    records_.push_back(std::move(line));
  }
}

ActiveRecordBatch::~ActiveRecordBatch() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Status ActiveRecordBatch::WriteLocked(std::string_view data, const char* what) {
  if (fd_ < 0) return Unexpected(text::Errorf(what, Error("file already closed")));
  // A buffered writer's rule: fill the buffer, write it out when full, and
  // write large pieces straight through when the buffer is empty.
  while (!data.empty()) {
    if (buffer_.empty() && data.size() >= kWriterSize) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Unexpected(text::Errorf(what, disk::SystemError("write", path_, errno)));
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    size_t room = kWriterSize - buffer_.size();
    size_t take = std::min(room, data.size());
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buffer_.size() == kWriterSize) {
      if (Status s = FlushLocked(); !s) return Unexpected(text::Errorf(what, s.error()));
    }
  }
  return Ok();
}

Status ActiveRecordBatch::FlushLocked() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      buffer_.erase(0, done);
      return Unexpected(disk::SystemError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return Ok();
}

Status ActiveRecordBatch::WriteRecord(std::string_view line) {
  std::lock_guard lock(mu_);
  if (Status s = WriteLocked(line, "failed to write record to batch: %w"); !s) return s;
  if (Status s = WriteLocked("\n", "failed to write newline to batch: %w"); !s) return s;
  records_size_ += line.size();
  records_.emplace_back(line);
  return Ok();
}

Status ActiveRecordBatch::WriteRecords(const std::vector<datasets::RecordPtr>& records) {
  std::lock_guard lock(mu_);
  Status result = Ok();
  std::string line;
  for (const auto& record : records) {
    line.clear();
    if (!record) continue;
    if (Status s = record->AppendEncoded(line); !s) {
      result = Unexpected(text::Errorf("failed to encode record: %w", s.error()));
      break;
    }
    if (Status s = WriteLocked(line, "failed to write record to batch: %w"); !s) {
      result = s;
      break;
    }
    if (Status s = WriteLocked("\n", "failed to write newline to batch: %w"); !s) {
      result = s;
      break;
    }
    records_size_ += line.size();
    records_.push_back(line);
  }
  if (fd_ >= 0) {
    if (Status s = FlushLocked(); !s && result) {
      result = Unexpected(text::Errorf("failed to flush batch: %w", s.error()));
    }
  }
  return result;
}

void ActiveRecordBatch::ClearRecords() {
  std::lock_guard lock(mu_);
  std::vector<std::string>().swap(records_);
  records_size_ = 0;
}

Status ActiveRecordBatch::CloseBatch() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  Status result = Ok();
  if (Status s = FlushLocked(); !s) result = Unexpected(text::Errorf("failed to flush batch: %w", s.error()));
  if (::fsync(fd_) != 0 && result) {
    result = Unexpected(text::Errorf("failed to sync batch file: %w", disk::SystemError("sync", path_, errno)));
  }
  if (::close(fd_) != 0 && result) {
    result = Unexpected(text::Errorf("failed to close batch file: %w", disk::SystemError("close", path_, errno)));
  }
  fd_ = -1;
  return result;
}

std::vector<std::string> ActiveRecordBatch::RecordsSnapshot() const {
  std::lock_guard lock(mu_);
  return records_;
}

size_t ActiveRecordBatch::RecordsSize() const {
  std::lock_guard lock(mu_);
  return records_size_;
}

}  // namespace qel::qelstore
