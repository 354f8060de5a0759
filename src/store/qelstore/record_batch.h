// One open pending batch: the JSON-lines file of one dataset's current
// window, appended with one write per call, with its lines kept in memory
// so that reads of the current window need no file access.
//
// All members take the batch lock; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/fs/file_system.h"
#include "foundation/errors/error.h"
#include "records/datasets/kinds/record.h"

namespace qel::qelstore {

class ActiveRecordBatch {
 public:
  // `fd` is the pending file open for appending (owned), or -1 for a batch
  // built only to archive a file found at start; `lines` are its records
  // already in the file. Writes go through `files`, which outlives the batch.
  ActiveRecordBatch(int fd, std::string path, int64_t batch_start, std::string dataset,
                    std::vector<std::string> lines = {}, fs::FileSystem& files = fs::Real());
  ~ActiveRecordBatch();
  ActiveRecordBatch(const ActiveRecordBatch&) = delete;
  ActiveRecordBatch& operator=(const ActiveRecordBatch&) = delete;

  int64_t BatchStart() const { return batch_start_; }
  const std::string& Dataset() const { return dataset_; }
  // The pending file's path ("" without a file).
  const std::string& FileName() const { return path_; }

  // Encodes each record as one line, in order, and writes them all at the
  // end; an encoding failure ("failed to encode record: %w") stops the rest,
  // and the lines encoded before it are still written ("failed to flush
  // batch: %w" when the write fails and nothing failed before). Lines stay
  // in memory once encoded.
  Status WriteRecords(std::span<const datasets::RecordPtr> records);
  // Writes one line and its line feed, and keeps it in memory.
  Status WriteRecord(std::string_view line);
  // Drops the lines kept in memory; the file stays open.
  void ClearRecords();
  // Flushes, syncs and closes the file; every step runs, the first failure
  // is returned. Idempotent.
  Status CloseBatch();

  // Copies of the lines in memory, and their total size. Lines written
  // later are not part of a snapshot.
  std::vector<std::string> RecordsSnapshot() const;
  // The lines in memory, each followed by a line feed, as one text ("" when
  // there are none).
  std::string JSONLSnapshot() const;
  size_t RecordsSize() const;

 private:
  Status WriteLocked(std::string_view data, const char* what);
  Status FlushLocked();

  mutable std::mutex mu_;
  fs::FileSystem& files_;
  int fd_;
  std::string path_;
  int64_t batch_start_;
  std::string dataset_;
  std::string buffer_;  // written, not yet flushed
  // Appends a line to the chunks.
  void KeepLocked(std::string_view line);

  // The lines in memory, back to back in chunks of 64 KiB (below the size at
  // which the allocator maps fresh pages, so windows reuse freed memory; one
  // string per line made the allocator the append path's largest cost), and
  // where each line lies.
  struct Span {
    uint32_t chunk;
    uint32_t offset;
    uint32_t size;
  };
  std::vector<std::string> chunks_;
  std::vector<Span> lines_;
  size_t records_size_ = 0;
};

}  // namespace qel::qelstore
