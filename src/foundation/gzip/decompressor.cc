/*
 * Inflates a run of gzip members through one zlib stream, pulled by the caller. Feed only points
 * the stream at the input; Read does the work and moves from member to member, and Finish tells a
 * complete end from a cut one. The first failure is kept in the state, so Read and Finish repeat
 * it. Decompress drives the same cycle over a single buffer.
 */
#include <zlib.h>

#include <cstring>
#include <optional>

#include "foundation/gzip/gzip.h"

namespace qel::gzip {

const Error kErrTooLarge("gzip: decompressed data is larger than its limit");

struct Decompressor::State {
  z_stream z{};
  bool initialised = false;
  bool started = false;       // some input was fed
  bool member_ended = false;  // the last member is complete
  uint64_t max_bytes = kNoLimit;
  uint64_t produced = 0;
  std::optional<Error> error;

  Error Fail(Error err) {
    error = err;
    return err;
  }
  Error DataError() {
    const char* msg = z.msg != nullptr ? z.msg : "";
    // "incorrect header check" holds both words, so the second test leaves it for the header
    // branch below.
    if (std::strstr(msg, "check") != nullptr && std::strstr(msg, "header") == nullptr) {
      return Fail(Error("gzip: invalid checksum"));  // "incorrect data check", "incorrect length check"
    }
    if (std::strstr(msg, "header") != nullptr || std::strstr(msg, "unknown compression") != nullptr) {
      return Fail(Error("gzip: invalid header"));
    }
    return Fail(Error(std::string("flate: ") + (*msg != '\0' ? msg : "invalid data")));
  }
};

Decompressor::Decompressor(uint64_t max_bytes) : s_(std::make_unique<State>()) {
  s_->max_bytes = max_bytes;
  s_->initialised = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
  if (!s_->initialised) s_->error = Error("gzip: cannot start decompression");
}

Decompressor::~Decompressor() {
  if (s_->initialised) inflateEnd(&s_->z);
}

void Decompressor::Feed(std::string_view input) {
  // Replaces the pointer outright: input left from an earlier Feed would be lost, hence the wait
  // for NeedsInput.
  s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s_->z.avail_in = static_cast<uInt>(input.size());
  if (!input.empty()) s_->started = true;
}

bool Decompressor::NeedsInput() const { return s_->z.avail_in == 0; }

uint64_t Decompressor::Produced() const { return s_->produced; }

Expected<size_t> Decompressor::Read(std::span<char> out) {
  State& s = *s_;
  if (s.error) return Unexpected(*s.error);
  // With no room for output, inflate would stop making progress and the loop would not end.
  if (out.empty()) return 0;
  for (;;) {
    if (s.z.avail_in == 0) return 0;
    if (s.member_ended) {
      // Another member follows, or the data ends with something that is
      // not gzip.
      if (*s.z.next_in != 0x1f) return Unexpected(s.Fail(Error("gzip: invalid header")));
      // Readies zlib for the next member; s.produced is kept, so the limit covers the sum of the
      // members.
      inflateReset(&s.z);
      s.member_ended = false;
    }
    s.z.next_out = reinterpret_cast<Bytef*>(out.data());
    s.z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const size_t produced = out.size() - s.z.avail_out;
    s.produced += produced;
    // Tested after inflating, so `out` may hold bytes past the limit, but the call fails: with a
    // limit of 10, 10 bytes pass and 12 do not.
    if (s.produced > s.max_bytes) {
      return Unexpected(s.Fail(Error(
          "gzip: decompressed data is larger than the limit of " + std::to_string(s.max_bytes) + " bytes",
          kErrTooLarge)));
    }
    if (rc == Z_STREAM_END) {
      // An empty member gives no bytes; the loop then goes round to the next one.
      s.member_ended = true;
    } else if (rc == Z_DATA_ERROR) {
      Error err = s.DataError();
      if (produced == 0) return Unexpected(err);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Error err = s.Fail(Error(std::string("flate: ") + (s.z.msg != nullptr ? s.z.msg : "inflate failed")));
      if (produced == 0) return Unexpected(err);
    }
    // Output before an error is delivered first; the error comes next call.
    if (produced > 0) return produced;
  }
}

Status Decompressor::Finish() const {
  if (s_->error) return Unexpected(*s_->error);
  if (!s_->started) return Unexpected("EOF");
  if (!s_->member_ended || s_->z.avail_in != 0) return Unexpected("unexpected EOF");
  return Ok();
}

Expected<std::string> Decompress(std::string_view data, uint64_t max_bytes) {
  Decompressor decompressor(max_bytes);
  decompressor.Feed(data);
  std::string out;
  char chunk[16384];
  for (;;) {
    auto n = decompressor.Read(chunk);
    if (!n) return Unexpected(n.error());
    // The one buffer is used up; Finish decides whether it stopped at a member's end.
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  if (Status end = decompressor.Finish(); !end) return Unexpected(end.error());
  return out;
}

}  // namespace qel::gzip
