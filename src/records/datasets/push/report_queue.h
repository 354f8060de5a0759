// The push queue: the records a pusher will send, kept JSON-encoded and
// gzip-compressed as they arrive, so a delivery only completes the current
// gzip member.
//
// Push payload: a concatenation of gzip members. Decompressed in sequence:
//   "jsonl": each record's JSON object followed by "\n".
//   "json":  "[", the objects each followed by "\n" and each but the first
//            preceded by ",", then "]". The brackets travel as the prebuilt
//            members GzipOpenBracket() and GzipCloseBracket(); a separator put
//            in front of put-back data as GzipComma().
// Records come in the order they were written, except that a payload put
// back after a failed send (Unflush) comes after the records written while
// that send was in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/gzip/gzip.h"
#include "records/datasets/push/push_target.h"
#include "records/datasets/kinds/record.h"

namespace qel::datasets {

// Write on a queue whose compressed bytes have reached its maximum size.
extern const Error kErrReportQueueFull;  // "report queue is full"

// Complete gzip members (default level) of "[", "]" and ",". The same bytes
// in every run of the program, so a spool file written by one run is
// recognised by the next.
const std::string& GzipOpenBracket();
const std::string& GzipCloseBracket();
const std::string& GzipComma();

// Every operation takes the queue's own lock and no other; any thread.
class ReportQueue {
 public:
  // NewReportQueue: an empty queue of at most `max_size` compressed bytes.
  ReportQueue(int64_t max_size, Format format);
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  void SetMaxSize(int64_t max_size);
  // A different format empties the queue, logging "format change detected,
  // discarding existing queued data" when entries are dropped; the format
  // the queue already has keeps the queued entries.
  void SetFormat(const Format& format);
  Format GetFormat() const;

  // Appends one record. Fails with kErrReportQueueFull when the compressed
  // bytes already reach the maximum size (bytes still inside the compressor
  // do not count), or with the record's encoding error; a failed record
  // leaves nothing behind (no separator), so the payload stays well-formed.
  Status Write(const Record& record);

  // Takes the whole queue as one payload and empties it; the count is the
  // number of entries (0: the payload carries no record and is not sent).
  std::pair<std::string, int64_t> Flush();
  // Puts back a payload whose send failed, behind the entries written since
  // the Flush. Dropped (error log "report buffer is full, dropping older data
  // that failed to flush") when it would make the queue reach its maximum
  // size. A "json" payload loses its brackets and gains a separator when
  // entries are queued before it; a payload without that framing stays whole.
  void Unflush(std::string payload, int64_t count);
  // Puts back a payload like Unflush, but keeps it whole even when it makes
  // the queue reach its maximum size: for a payload that exists nowhere
  // else in memory (a spool file restored at construction, the queue taken
  // out to be spooled at stop). Writes are refused until it is flushed.
  void Restore(std::string payload, int64_t count);

  // Entries queued, and compressed bytes held (tests, benchmarks).
  int64_t EntryCount() const;
  int64_t CompressedSize() const;

 private:
  void resetBuf();
  void PutBackLocked(std::string payload, int64_t count);

  mutable std::mutex mu_;
  int64_t max_size_;
  Format format_;
  std::string buf_;
  // Open for the queue's life, over records of about a kilobyte: the small
  // footprint compresses them as well in a quarter of the memory.
  gzip::Compressor compressor_;
  int64_t entry_count_ = 0;
  std::string scratch_;
};

// The records of a push payload in either form, as JSON objects without
// line breaks; fails on a payload that does not decompress or whose text is
// not of the form. Reads the array framing when the payload starts with
// GzipOpenBracket(), else the lines.
Expected<std::vector<std::string>> DecodePayload(std::string_view payload);
// A payload of `objects` in `format` (the form Flush produces).
std::string EncodePayload(const std::vector<std::string>& objects, const Format& format);

}  // namespace qel::datasets
