// Readable, closable byte streams: what the converter takes and returns.
//
// A stream is pulled by one thread at a time. Conversions are lazy: a stage
// reads its input only when its own output is read, so a consumer that reads
// slowly holds the whole chain back and memory stays bounded by what each
// stage keeps (one line, one record, or the columns of a columnar object).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"

namespace qel::convert {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Copies up to buf.size() bytes into `buf`; 0 means the end of the stream
  // (only when buf is not empty). A failure ends the stream: every later call
  // fails with the same error, after the bytes already delivered.
  virtual Expected<size_t> Read(std::span<char> buf) = 0;
  // Releases what the stream holds; reading afterwards is not allowed.
  // Returns the first failure met while releasing.
  virtual Status Close() = 0;
};

using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// A stream over an owned text.
ReadCloserPtr StringReader(std::string text);

// A stream over an open file descriptor, which it owns and closes.
ReadCloserPtr FdReader(int fd);

// Opens `path` for reading; fails with the system's message ("open <path>:
// no such file or directory").
Expected<ReadCloserPtr> OpenFile(const std::string& path);

// Reads `stream` to its end (or its first failure).
Expected<std::string> ReadAll(ReadCloser& stream);

// Reads through to `inner` and never closes it (the caller keeps it).
ReadCloserPtr NoCloser(ReadCloser& inner);

// Reads the streams one after the other as one stream; closing does nothing
// (the caller owns the parts).
ReadCloserPtr Concat(std::vector<ReadCloser*> parts);

// multiCloser: reads `primary`; Close closes `primary`, then each of
// `others` in order, and returns the first failure. It owns all of them;
// `primary` may read from the others, so it is destroyed first.
ReadCloserPtr MultiCloser(ReadCloserPtr primary, std::vector<ReadCloserPtr> others);

// The common shape of a stage that produces its output in pieces: Fill
// appends the next piece to out_ (or sets done_, or fails); Read serves out_.
class BufferedStage : public ReadCloser {
 public:
  Expected<size_t> Read(std::span<char> buf) final;
  Status Close() override { return Ok(); }

 protected:
  // Appends at least one byte to out_, or sets done_, or returns a failure.
  virtual Status Fill() = 0;

  std::string out_;
  bool done_ = false;

 private:
  size_t out_pos_ = 0;
  std::unique_ptr<Error> failed_;
};

}  // namespace qel::convert
