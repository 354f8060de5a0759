// gzip: the one home of compression in the system (payloads pushed to a
// collector, the push spool, archived store batches, certificate answers).
//
// Compressor writes gzip members at the default level, window and memory,
// so the same input gives the same bytes in every run (a spool written
// before a restart is recognised after it). Decompressor reads any number of
// concatenated members as one stream and refuses to produce more than a
// limit: a damaged file or a hostile answer cannot exhaust memory.
//
// Errors (as the texts other gzip readers give): "gzip: invalid header" (not
// gzip, or bytes after a member that start no other member), "gzip: invalid
// checksum", "unexpected EOF" (input ended inside a member), "EOF" (no input
// at all), "flate: <zlib's message>" for broken compressed data, and
// kErrTooLarge wrapped as "gzip: decompressed data is larger than the limit
// of <n> bytes".
//
// An instance belongs to one thread at a time; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace qel::gzip {

extern const Error kErrTooLarge;
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The memory a compressor holds for its whole life (its window of past
// bytes and its match tables), allocated at construction.
enum class Footprint {
  kDefault,  // 32 KiB window, memory level 8: about 256 KiB
  // 8 KiB window, memory level 6: about 64 KiB. For compressors kept open
  // for the process's life over a stream of short, similar texts (records
  // of about a kilobyte), whose matches lie within the last few texts: they
  // compress as small as with the default.
  kSmall,
};

// Streaming compression into a growing string. Any decompressor reads what
// either footprint writes.
class Compressor {
 public:
  // Throws std::bad_alloc when zlib cannot allocate its state.
  Compressor();
  // At `level` (1 fastest .. 9 smallest, -1 the default); answers made on
  // the fly use 1. Throws std::bad_alloc also for a level zlib refuses.
  explicit Compressor(int level, Footprint footprint = Footprint::kDefault);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Compresses `in`, appending what is ready to `out` (deflate keeps some
  // back until Finish).
  void Write(std::string_view in, std::string& out);
  // Ends the member (an empty member when nothing was written), appending
  // the rest and the trailer to `out`, and starts the next member.
  void Finish(std::string& out);
  // Drops the member in progress and starts afresh.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Streaming decompression, pulled by the caller: Feed input, Read output
// until Read gives 0, Feed again; at the end of the input, Finish.
class Decompressor {
 public:
  explicit Decompressor(uint64_t max_bytes = kNoLimit);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Hands over the next input, which must stay valid until NeedsInput().
  void Feed(std::string_view input);
  // True when the input fed so far is used up.
  bool NeedsInput() const;
  // Decompresses into `out`: the bytes produced, 0 when more input is
  // needed. After an error every later call fails with the same error.
  Expected<size_t> Read(std::span<char> out);
  // The input has ended: fine at the end of a member; "EOF" without any
  // input, "unexpected EOF" inside a member, or the earlier error.
  Status Finish() const;
  // Bytes produced so far.
  uint64_t Produced() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// `data` as one gzip member.
std::string Compress(std::string_view data);

// Every member of `data` decompressed in sequence, at most `max_bytes` of it.
Expected<std::string> Decompress(std::string_view data, uint64_t max_bytes);

}  // namespace qel::gzip
