/*
 * Each line of a batch takes two paths under one lock: through a write buffer to the file, and
 * into pooled 64 KiB chunks that serve the snapshots. WriteRecords empties the buffer on its way
 * out, whereas a line from WriteRecord can wait there until the buffer fills, WriteRecords runs or
 * CloseBatch flushes it. Closing ends file writes but leaves the lines readable; ClearRecords
 * drops the lines but leaves the file and buffer alone. Chunks return to a pool shared by all
 * batches.
 */
#include "store/qelstore/record_batch.h"

#include "foundation/text/format.h"
#include "store/qelstore/disk.h"

namespace qel::qelstore {
namespace {
constexpr size_t kWriterSize = 4096;
constexpr size_t kChunkSize = 64 * 1024;

// Chunks of finished windows, kept for the next ones (at most 2 MiB): the
// allocator returns freed memory at the top of the heap to the system, and
// faulting fresh pages in every window cost more than encoding the records.
class ChunkPool {
 public:
  static ChunkPool& Get() {
    static ChunkPool pool;
    return pool;
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      std::string chunk;
      chunk.reserve(kChunkSize);
      return chunk;
    }
    std::string chunk = std::move(free_.back());
    free_.pop_back();
    return chunk;
  }
  // Empties `chunks` whatever the pool accepts: the final swap frees the vector and any chunk left
  // in it, such as one sized for an oversized line. Batches call this holding their own lock; the
  // pool never takes a batch lock, so the order cannot invert.
  void Give(std::vector<std::string>& chunks) {
    std::lock_guard lock(mu_);
    for (std::string& chunk : chunks) {
      if (free_.size() >= kMaxFree || chunk.capacity() != kChunkSize) continue;
      chunk.clear();
      free_.push_back(std::move(chunk));
    }
    std::vector<std::string>().swap(chunks);
  }

 private:
  static constexpr size_t kMaxFree = 32;
  std::mutex mu_;
  std::vector<std::string> free_;
};

}  // namespace

void ActiveRecordBatch::KeepLocked(std::string_view line) {
  // A line is never split across chunks, so one span describes it. With 65,000 bytes used of
  // 65,536, a 1,000-byte line opens a new chunk and the 536-byte tail stays unused.
  if (chunks_.empty() || chunks_.back().size() + line.size() > chunks_.back().capacity()) {
    if (line.size() <= kChunkSize) {
      chunks_.push_back(ChunkPool::Get().Take());
    } else {
      chunks_.emplace_back();
      chunks_.back().reserve(line.size());
    }
  }
  std::string& chunk = chunks_.back();
  lines_.push_back({static_cast<uint32_t>(chunks_.size() - 1), static_cast<uint32_t>(chunk.size()),
                    static_cast<uint32_t>(line.size())});
  chunk.append(line);
  records_size_ += line.size();
}

ActiveRecordBatch::ActiveRecordBatch(int fd, std::string path, int64_t batch_start,
                                     std::string dataset, std::vector<std::string> lines,
                                     fs::FileSystem& files)
    : files_(files),
      fd_(fd), path_(std::move(path)), batch_start_(batch_start), dataset_(std::move(dataset)) {
  // These lines go to memory only; writing them would duplicate them in the file.
  for (const auto& line : lines) KeepLocked(line);
}

ActiveRecordBatch::~ActiveRecordBatch() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) (void)files_.Close(fd_, path_);
  ChunkPool::Get().Give(chunks_);
}

Status ActiveRecordBatch::WriteLocked(std::string_view data, const char* what) {
  if (fd_ < 0) return Unexpected(text::Errorf(what, Error("file already closed")));
  // A buffered writer's rule: fill the buffer, write it out when full, and
  // write large pieces straight through when the buffer is empty.
  while (!data.empty()) {
    // With 1,000 bytes buffered, 10,000 new bytes first top up the buffer with 3,096 and flush it;
    // the remaining 6,904 then go straight to the file, still in order.
    if (buffer_.empty() && data.size() >= kWriterSize) {
      auto n = files_.Write(fd_, path_, data);
      if (!n) return Unexpected(text::Errorf(what, n.error()));
      data.remove_prefix(*n);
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
    auto n = files_.Write(fd_, path_, std::string_view(buffer_).substr(done));
    if (!n) {
      // Drops what the file already took, so a later flush resumes at the first unwritten byte
      // instead of repeating data.
      buffer_.erase(0, done);
      return Unexpected(n.error());
    }
    done += *n;
  }
  buffer_.clear();
  return Ok();
}

Status ActiveRecordBatch::WriteRecord(std::string_view line) {
  std::lock_guard lock(mu_);
  if (Status s = WriteLocked(line, "failed to write record to batch: %w"); !s) return s;
  if (Status s = WriteLocked("\n", "failed to write newline to batch: %w"); !s) return s;
  KeepLocked(line);
  return Ok();
}

Status ActiveRecordBatch::WriteRecords(std::span<const datasets::RecordPtr> records) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Unexpected(text::Errorf("failed to write record to batch: %w", Error("file already closed")));
  // The call's lines are gathered and written with one system call: at about
  // 1 KB a record, a 4096-byte buffer costs a write every four records, which
  // measured at a third of the append rate on this machine.
  Status result = Ok();
  for (const auto& record : records) {
    if (!record) continue;
    // The buffer may already hold bytes from WriteRecord, so the mark, not zero, is where this
    // record starts and where a failed encoding is cut back to.
    const size_t mark = buffer_.size();
    if (Status s = record->AppendEncoded(buffer_); !s) {
      buffer_.resize(mark);
      result = Unexpected(text::Errorf("failed to encode record: %w", s.error()));
      break;
    }
    // The view points into the buffer, so it must be copied before the line feed is appended,
    // which may reallocate the buffer.
    KeepLocked(std::string_view(buffer_).substr(mark));
    buffer_ += '\n';
  }
  if (Status s = FlushLocked(); !s && result) {
    result = Unexpected(text::Errorf("failed to flush batch: %w", s.error()));
  }
  if (buffer_.capacity() > 1 << 20) std::string().swap(buffer_);
  return result;
}

void ActiveRecordBatch::ClearRecords() {
  std::lock_guard lock(mu_);
  ChunkPool::Get().Give(chunks_);
  // Spans index into the chunks, so both are emptied under the same lock.
  std::vector<Span>().swap(lines_);
  records_size_ = 0;
}

Status ActiveRecordBatch::CloseBatch() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  Status result = Ok();
  if (Status s = FlushLocked(); !s) result = Unexpected(text::Errorf("failed to flush batch: %w", s.error()));
  if (Status s = files_.Sync(fd_, path_); !s && result) {
    result = Unexpected(text::Errorf("failed to sync batch file: %w", s.error()));
  }
  if (Status s = files_.Close(fd_, path_); !s && result) {
    result = Unexpected(text::Errorf("failed to close batch file: %w", s.error()));
  }
  // Set even when closing failed, so neither a second call nor the destructor closes the
  // descriptor again.
  fd_ = -1;
  return result;
}

std::vector<std::string> ActiveRecordBatch::RecordsSnapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  lines.reserve(lines_.size());
  for (const Span& span : lines_) lines.emplace_back(chunks_[span.chunk], span.offset, span.size);
  return lines;
}

std::string ActiveRecordBatch::JSONLSnapshot() const {
  std::lock_guard lock(mu_);
  std::string out;
  // The kept size excludes line feeds: three lines totalling 100 bytes need 103.
  out.reserve(records_size_ + lines_.size());
  for (const Span& span : lines_) {
    out.append(chunks_[span.chunk], span.offset, span.size);
    out += '\n';
  }
  return out;
}

size_t ActiveRecordBatch::RecordsSize() const {
  std::lock_guard lock(mu_);
  return records_size_;
}

}  // namespace qel::qelstore
