#include "store/convert/gzip_stream.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace qel::convert {
namespace {

constexpr size_t kChunk = 16384;

class GzipDecompressor final : public BufferedStage {
 public:
  explicit GzipDecompressor(ReadCloser& source) : source_(source) {
    std::memset(&z_, 0, sizeof z_);
  }
  ~GzipDecompressor() override {
    if (initialised_) inflateEnd(&z_);
  }

  // Reads the first header's fixed part and starts inflating.
  Status Open() {
    size_t have = 0;
    while (have < 10) {
      auto n = source_.Read(std::span<char>(in_.data() + have, 10 - have));
      if (!n) return Unexpected(n.error());
      if (*n == 0) return Unexpected(have == 0 ? "EOF" : "unexpected EOF");
      have += *n;
    }
    if (!LooksLikeHeader(in_.data())) return Unexpected("gzip: invalid header");
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Unexpected("gzip: cannot start inflate");
    initialised_ = true;
    in_len_ = have;
    in_pos_ = 0;
    return Ok();
  }

 protected:
  Status Fill() override {
    out_.resize(kChunk);
    while (true) {
      if (in_pos_ == in_len_) {
        auto n = source_.Read(std::span<char>(in_.data(), in_.size()));
        if (!n) return Unexpected(n.error());
        in_len_ = *n;
        in_pos_ = 0;
        if (*n == 0) {
          out_.clear();
          if (member_ended_) {
            done_ = true;
            return Ok();
          }
          return Unexpected("unexpected EOF");
        }
      }
      if (member_ended_) {
        // Another member follows, or the data ends with something that is
        // not gzip.
        if (static_cast<unsigned char>(in_[in_pos_]) != 0x1f) {
          out_.clear();
          return Unexpected("gzip: invalid header");
        }
        inflateReset(&z_);
        member_ended_ = false;
      }
      z_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
      z_.avail_in = static_cast<uInt>(in_len_ - in_pos_);
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_pos_ = in_len_ - z_.avail_in;
      size_t produced = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
      } else if (rc == Z_DATA_ERROR) {
        out_.resize(produced);
        const char* msg = z_.msg ? z_.msg : "";
        if (std::strstr(msg, "check") != nullptr) return Unexpected("gzip: invalid checksum");
        if (std::strstr(msg, "header") != nullptr) return Unexpected("gzip: invalid header");
        return Unexpected(std::string("flate: ") + msg);
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        out_.resize(produced);
        return Unexpected(std::string("flate: ") + (z_.msg ? z_.msg : "inflate failed"));
      }
      if (produced > 0) {
        out_.resize(produced);
        return Ok();
      }
    }
  }

 private:
  static bool LooksLikeHeader(const char* p) {
    return static_cast<unsigned char>(p[0]) == 0x1f && static_cast<unsigned char>(p[1]) == 0x8b &&
           p[2] == 8;
  }

  ReadCloser& source_;
  z_stream z_;
  bool initialised_ = false;
  bool member_ended_ = false;
  std::array<char, kChunk> in_{};
  size_t in_len_ = 0;
  size_t in_pos_ = 0;
};

class GzipCompressor final : public BufferedStage {
 public:
  explicit GzipCompressor(ReadCloserPtr source) : source_(std::move(source)) {
    std::memset(&z_, 0, sizeof z_);
    initialised_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipCompressor() override {
    if (initialised_) deflateEnd(&z_);
  }

 protected:
  Status Fill() override {
    if (!initialised_) return Unexpected("gzip: cannot start deflate");
    out_.resize(kChunk);
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    while (z_.avail_out == out_.size()) {
      if (z_.avail_in == 0 && !source_done_) {
        auto n = source_->Read(std::span<char>(in_.data(), in_.size()));
        if (!n) {
          out_.clear();
          return Unexpected(n.error());
        }
        if (*n == 0) source_done_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      int rc = deflate(&z_, source_done_ ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        out_.clear();
        return Unexpected("gzip: deflate failed");
      }
    }
    out_.resize(out_.size() - z_.avail_out);
    return Ok();
  }

 private:
  ReadCloserPtr source_;
  z_stream z_;
  bool initialised_ = false;
  bool source_done_ = false;
  std::array<char, kChunk> in_{};
};

}  // namespace

Expected<ReadCloserPtr> NewGzipReader(ReadCloser& source) {
  auto reader = std::make_unique<GzipDecompressor>(source);
  if (Status s = reader->Open(); !s) return Unexpected(s.error());
  return ReadCloserPtr(std::move(reader));
}

ReadCloserPtr CompressReader(ReadCloserPtr source) {
  return std::make_unique<GzipCompressor>(std::move(source));
}

}  // namespace qel::convert
