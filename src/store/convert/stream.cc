/*
 * Implements the basic byte sources and the wrappers that combine them, each hidden behind a
 * factory function so that callers see only Read and Close. The text and descriptor sources own
 * what they read, while NoCloser and Concat borrow their streams, which must outlive them.
 * BufferedStage::Read is the shared loop for derived stages: it calls Fill whenever out_ is used
 * up and holds a failure back until the bytes made before it are delivered.
 */
#include "store/convert/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/fs/path_error.h"
#include "foundation/text/format.h"

namespace qel::convert {
namespace {

Error SystemError(std::string_view op, std::string_view path, int err) {
  return fs::MakePathError(std::string(op), std::string(path), err);
}

class StringStream final : public ReadCloser {
 public:
  explicit StringStream(std::string text) : text_(std::move(text)) {}
  Expected<size_t> Read(std::span<char> buf) override {
    // pos_ never passes the text's size, so the subtraction cannot wrap; at the end it gives 0,
    // which signals the end.
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string text_;
  size_t pos_ = 0;
};

class FdStream final : public ReadCloser {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override {
    // Covers streams dropped without Close; after Close fd_ is -1, so the descriptor is not closed
    // twice.
    if (fd_ >= 0) ::close(fd_);
  }
  Expected<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Unexpected("read: file already closed");
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // EINTR means a signal came before any byte was read, so the read is simply repeated.
      if (errno != EINTR) return Unexpected(SystemError("read", "", errno));
    }
  }
  Status Close() override {
    if (fd_ < 0) return Unexpected("close: file already closed");
    int rc = ::close(fd_);
    // Cleared even when close fails: the number may already belong to another file, so a second
    // close could hit that one.
    fd_ = -1;
    if (rc != 0) return Unexpected(SystemError("close", "", errno));
    return Ok();
  }

 private:
  int fd_;
};

class NoCloseStream final : public ReadCloser {
 public:
  explicit NoCloseStream(ReadCloser& inner) : inner_(inner) {}
  Expected<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }
  Status Close() override { return Ok(); }

 private:
  ReadCloser& inner_;
};

class ConcatStream final : public ReadCloser {
 public:
  explicit ConcatStream(std::vector<ReadCloser*> parts) : parts_(std::move(parts)) {}
  Expected<size_t> Read(std::span<char> buf) override {
    // An empty buffer would make a part return 0, which the loop would take as its end and skip
    // the part's data.
    if (buf.empty()) return 0;
    while (next_ < parts_.size()) {
      auto n = parts_[next_]->Read(buf);
      // A failure leaves next_ in place, so later reads ask the same part again and never skip
      // past it.
      if (!n || *n > 0) return n;
      ++next_;
    }
    return 0;
  }
  Status Close() override { return Ok(); }

 private:
  std::vector<ReadCloser*> parts_;
  size_t next_ = 0;
};

class MultiCloseStream final : public ReadCloser {
 public:
  MultiCloseStream(ReadCloserPtr primary, std::vector<ReadCloserPtr> others)
      : others_(std::move(others)), primary_(std::move(primary)) {}
  Expected<size_t> Read(std::span<char> buf) override { return primary_->Read(buf); }
  Status Close() override {
    Status first = primary_->Close();
    for (auto& other : others_) {
      Status s = other->Close();
      // Keeps the earliest failure, but the loop still closes the remaining streams.
      if (first && !s) first = s;
    }
    return first;
  }

 private:
  // Declared first so that it is destroyed after primary_, which may read it.
  std::vector<ReadCloserPtr> others_;
  ReadCloserPtr primary_;
};

}  // namespace

ReadCloserPtr StringReader(std::string text) { return std::make_unique<StringStream>(std::move(text)); }

ReadCloserPtr FdReader(int fd) { return std::make_unique<FdStream>(fd); }

Expected<ReadCloserPtr> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SystemError("open", path, errno));
  return FdReader(fd);
}

Expected<std::string> ReadAll(ReadCloser& stream) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = stream.Read(buf);
    // Text gathered before a failure is dropped; the caller gets only the error.
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

ReadCloserPtr NoCloser(ReadCloser& inner) { return std::make_unique<NoCloseStream>(inner); }

ReadCloserPtr Concat(std::vector<ReadCloser*> parts) {
  return std::make_unique<ConcatStream>(std::move(parts));
}

ReadCloserPtr MultiCloser(ReadCloserPtr primary, std::vector<ReadCloserPtr> others) {
  return std::make_unique<MultiCloseStream>(std::move(primary), std::move(others));
}

Expected<size_t> BufferedStage::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  // Loops because one Fill may only set done_ or fail. If Fill appends 5 bytes and fails, those 5
  // are served first, and the next read after them reports the error.
  while (out_pos_ == out_.size()) {
    if (failed_) return Unexpected(*failed_);
    if (done_) return 0;
    out_.clear();
    out_pos_ = 0;
    if (Status s = Fill(); !s) {
      failed_ = std::make_unique<Error>(s.error());
      // What was produced before the failure is still delivered.
    }
  }
  size_t n = std::min(buf.size(), out_.size() - out_pos_);
  std::memcpy(buf.data(), out_.data() + out_pos_, n);
  out_pos_ += n;
  return n;
}

}  // namespace qel::convert
