#include <zlib.h>

#include <array>
#include <new>

#include "foundation/gzip/gzip.h"

namespace qel::gzip {

struct Compressor::State {
  z_stream z{};

  // Deflates what is given with `flush`, appending every output byte.
  void Run(std::string_view in, std::string& out, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> chunk;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      const int rc = deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
      if (rc == Z_STREAM_END) return;
      if (z.avail_out != 0 && z.avail_in == 0 && flush == Z_NO_FLUSH) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return;
    }
  }
};

Compressor::Compressor() : Compressor(Z_DEFAULT_COMPRESSION) {}

Compressor::Compressor(int level, Footprint footprint) : s_(std::make_unique<State>()) {
  // 16 + 15: a gzip wrapper around a 32 KiB window; memory level 8 and the
  // default strategy, as every gzip writer's default. zlib needs about
  // 2^(window bits + 2) + 2^(memory level + 9) bytes.
  const bool small = footprint == Footprint::kSmall;
  const int window_bits = small ? 13 : MAX_WBITS;
  const int memory_level = small ? 6 : 8;
  if (deflateInit2(&s_->z, level, Z_DEFLATED, 16 + window_bits, memory_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

Compressor::~Compressor() { deflateEnd(&s_->z); }

void Compressor::Write(std::string_view in, std::string& out) { s_->Run(in, out, Z_NO_FLUSH); }

void Compressor::Finish(std::string& out) {
  s_->Run({}, out, Z_FINISH);
  deflateReset(&s_->z);
}

void Compressor::Reset() { deflateReset(&s_->z); }

std::string Compress(std::string_view data) {
  Compressor compressor;
  std::string out;
  out.reserve(data.size() / 2 + 64);
  compressor.Write(data, out);
  compressor.Finish(out);
  return out;
}

}  // namespace qel::gzip
