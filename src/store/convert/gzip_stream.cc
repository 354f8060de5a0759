/*
 * Runs gzip in both directions as pull stages: each Fill takes chunks from the source until there
 * is output to hand on or the stream ends. The decompressor checks the start of the header when it
 * is created and borrows its source. The compressor does no work until it is read and owns its
 * source.
 */
#include "store/convert/gzip_stream.h"

#include <array>

#include "foundation/gzip/gzip.h"

namespace qel::convert {
namespace {

constexpr size_t kChunk = 16384;

class GzipDecompressor final : public BufferedStage {
 public:
  explicit GzipDecompressor(ReadCloser& source) : source_(source) {}

  // Reads the first header's fixed part, so that a source that is not gzip
  // fails at once.
  Status Open() {
    // A Read may return fewer bytes than asked for, so the ten bytes of the fixed gzip header are
    // gathered in a loop.
    size_t have = 0;
    while (have < 10) {
      auto n = source_.Read(std::span<char>(in_.data() + have, 10 - have));
      if (!n) return Unexpected(n.error());
      if (*n == 0) return Unexpected(have == 0 ? "EOF" : "unexpected EOF");
      have += *n;
    }
    // The two gzip magic bytes, then 8 for the deflate method.
    if (static_cast<unsigned char>(in_[0]) != 0x1f || static_cast<unsigned char>(in_[1]) != 0x8b || in_[2] != 8) {
      return Unexpected("gzip: invalid header");
    }
    // These bytes are already taken from the source, so the decompressor must be given them or it
    // would miss its header.
    gzip_.Feed(std::string_view(in_.data(), have));
    return Ok();
  }

 protected:
  // Takes all pending output from gzip_ before reading more input, so in_ is overwritten only once
  // gzip_ has returned nothing.
  Status Fill() override {
    out_.resize(kChunk);
    for (;;) {
      auto n = gzip_.Read(out_);
      if (!n) {
        // out_ was sized in advance for the read, so it is emptied on each path that produced no
        // data; its filler bytes would otherwise count as output.
        out_.clear();
        return Unexpected(n.error());
      }
      if (*n > 0) {
        out_.resize(*n);
        return Ok();
      }
      auto got = source_.Read(std::span<char>(in_.data(), in_.size()));
      if (!got) {
        out_.clear();
        return Unexpected(got.error());
      }
      if (*got == 0) {
        out_.clear();
        // The end of the source is a clean end only if gzip_ agrees; a member cut short becomes an
        // error here.
        if (Status end = gzip_.Finish(); !end) return end;
        done_ = true;
        return Ok();
      }
      gzip_.Feed(std::string_view(in_.data(), *got));
    }
  }

 private:
  ReadCloser& source_;
  gzip::Decompressor gzip_;
  std::array<char, kChunk> in_{};
};

class GzipCompressor final : public BufferedStage {
 public:
  explicit GzipCompressor(ReadCloserPtr source) : source_(std::move(source)) {}

 protected:
  Status Fill() override {
    out_.clear();
    // The compressor may take in a chunk without giving any output yet, so reading goes on until
    // there are bytes to return.
    while (out_.empty()) {
      auto n = source_->Read(std::span<char>(in_.data(), in_.size()));
      if (!n) return Unexpected(n.error());
      if (*n == 0) {
        // Also reached at once for an empty source, so the compressed stream is still ended
        // properly.
        gzip_.Finish(out_);
        done_ = true;
        return Ok();
      }
      gzip_.Write(std::string_view(in_.data(), *n), out_);
    }
    return Ok();
  }

 private:
  ReadCloserPtr source_;
  gzip::Compressor gzip_;
  std::array<char, kChunk> in_{};
};

}  // namespace

Expected<ReadCloserPtr> NewGzipReader(ReadCloser& source) {
  auto reader = std::make_unique<GzipDecompressor>(source);
  // On failure only the reader is destroyed; the source stays open with the caller, less the bytes
  // already read.
  if (Status s = reader->Open(); !s) return Unexpected(s.error());
  return ReadCloserPtr(std::move(reader));
}

ReadCloserPtr CompressReader(ReadCloserPtr source) {
  return std::make_unique<GzipCompressor>(std::move(source));
}

}  // namespace qel::convert
