#include "foundation/gzip/gzip.h"

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace qel::gzip {
namespace {

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// `input` through the system's gzip program with `flags`.
std::string SystemGzip(const std::string& input, const std::string& flags) {
  auto run = qel::testing::RunProgram({"/usr/bin/gzip", flags}, {}, input);
  return run.exit_code == 0 ? run.out : "<gzip failed>";
}

std::string Sample(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += "{\"n\":" + std::to_string(i * 7919 % 100003) + "}\n";
  text.resize(size);
  return text;
}

TEST(GzipTest, RoundTripsAndReadsTheSystemsGzip) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string text = Sample(size);
    EXPECT_EQ(Decompress(Compress(text), kNoLimit).value(), text);
    EXPECT_EQ(SystemGzip(Compress(text), "-dc"), text);
    EXPECT_EQ(Decompress(SystemGzip(text, "-c"), kNoLimit).value(), text);
  }
  // Members one after another read as one stream.
  EXPECT_EQ(Decompress(Compress("[") + Compress("a,b") + SystemGzip("]", "-c"), kNoLimit).value(), "[a,b]");
}

TEST(GzipTest, SameBytesEveryRun) {
  // No time and no name in the header: a spool written before a restart is
  // recognised after it.
  EXPECT_EQ(Hex(Compress("[")), "1f8b08000000000000038b0600f167bb2e01000000");
  Compressor streaming;
  std::string out;
  streaming.Write("[", out);
  streaming.Finish(out);
  streaming.Write("[", out);
  streaming.Finish(out);
  EXPECT_EQ(out, Compress("[") + Compress("["));
}

// About a kilobyte of JSON like a sensor's record: the same keys and most
// values every time, a few numbers changing.
std::string Record(size_t i) {
  std::string r = "{\"timestamp\":" + std::to_string(1'700'000'000'000 + i * 1000) +
                  ",\"interval_ms\":1000,\"lag_ms\":" + std::to_string(i * 7919 % 257) +
                  ",\"loss\":" + std::to_string(i % 3) + ",\"dimensions\":{";
  for (int d = 0; d < 24; ++d) {
    r += "\"dimension_" + std::to_string(d) + "\":\"value-" + std::to_string(d * 31 + (i / 600) % 4) +
         "-of-the-network\",";
  }
  r += "\"seq\":" + std::to_string(i) + "}}\n";
  return r;
}

// A compressor kept open over records, in several members as a push queue
// writes them: both footprints give what was written back, to our reader and
// to the system's gzip, and the small one within a tenth of the default's
// size.
TEST(GzipTest, BothFootprintsStreamRecordsAndCompressAlike) {
  std::string text;
  for (size_t i = 0; i < 3000; ++i) text += Record(i);
  ASSERT_GT(text.size(), 2'000'000u);
  size_t sizes[2] = {};
  for (Footprint footprint : {Footprint::kDefault, Footprint::kSmall}) {
    const bool small = footprint == Footprint::kSmall;
    SCOPED_TRACE(small ? "small" : "default");
    Compressor compressor(-1, footprint);
    std::string out;
    for (size_t i = 0; i < 3000; ++i) {
      compressor.Write(Record(i), out);
      if (i % 1000 == 999) compressor.Finish(out);
    }
    EXPECT_EQ(Decompress(out, kNoLimit).value(), text);
    EXPECT_EQ(SystemGzip(out, "-dc"), text);
    sizes[small] = out.size();
    // Text that repeats little, longer than the small window, also comes back.
    const std::string varied = Sample(1 << 20);
    std::string member;
    compressor.Write(varied, member);
    compressor.Finish(member);
    EXPECT_EQ(Decompress(member, kNoLimit).value(), varied);
  }
  EXPECT_LE(sizes[1], sizes[0] + sizes[0] / 10) << "default " << sizes[0] << ", small " << sizes[1];
}

TEST(GzipTest, DamagedInputGivesAClearError) {
  const std::string good = Compress(Sample(5000));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  std::string bad_block = good;
  bad_block[10] = '\xff';
  const struct {
    const char* name;
    std::string input;
    std::string error;
  } cases[] = {
      {"empty", "", "EOF"},
      {"header cut short", "\x1f\x8b", "unexpected EOF"},
      {"not gzip", "{\"a\":1}\n", "gzip: invalid header"},
      {"member cut short", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"trailer cut short", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"checksum wrong", bad_crc, "gzip: invalid checksum"},
      {"junk after a member", good + "junk", "gzip: invalid header"},
      {"broken block", bad_block, "flate: invalid block type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Decompress(c.input, kNoLimit);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

TEST(GzipTest, DecompressedSizeIsCapped) {
  const std::string zeros(10 << 20, '\0');
  const std::string bomb = Compress(zeros);
  ASSERT_LT(bomb.size(), 20000u);
  EXPECT_EQ(Decompress(bomb, zeros.size()).value().size(), zeros.size());

  auto capped = Decompress(bomb, 1 << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "gzip: decompressed data is larger than the limit of 1048576 bytes");
  EXPECT_TRUE(Is(capped.error(), kErrTooLarge));

  // Streaming stops at the limit too, without holding the rest.
  Decompressor streaming(1 << 20);
  streaming.Feed(bomb);
  char chunk[16384];
  Expected<size_t> n = 0;
  while ((n = streaming.Read(chunk)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kErrTooLarge));
  EXPECT_LE(streaming.Produced(), (1u << 20) + sizeof chunk);
  EXPECT_FALSE(streaming.Finish());
}

TEST(GzipTest, StreamingTakesInputInPieces) {
  const std::string text = Sample(200000);
  const std::string packed = Compress(text) + Compress("tail");
  Decompressor streaming;
  std::string out;
  char chunk[1000];
  for (size_t at = 0; at < packed.size(); at += 7) {
    streaming.Feed(std::string_view(packed).substr(at, 7));
    for (auto n = streaming.Read(chunk); n.value() > 0; n = streaming.Read(chunk)) out.append(chunk, *n);
  }
  EXPECT_TRUE(streaming.Finish());
  EXPECT_EQ(out, text + "tail");
}

}  // namespace
}  // namespace qel::gzip
