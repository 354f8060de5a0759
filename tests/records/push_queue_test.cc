// The push queue and its payload forms, checked with the system's gunzip,
// and the HTTP push target against our own server on loopback.
#include <gtest/gtest.h>

#include <cmath>

#include "net/tls/certificate.h"
#include "net/tls/context.h"
#include "push_testing.h"
#include "records/datasets/push/http_push_target.h"
#include "records/datasets/push/report_queue.h"
#include "support/test_ca.h"

namespace qel::datasets {
namespace {

using testing::Json;
using testing::MakeRecord;
using testing::SystemGunzip;

// Looping over unsigned char keeps bytes of 0x80 and above from turning negative and indexing
// before the digit table; 0x8b gives the digits 8 and b.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ReportQueueTest, PrebuiltMembersAreFixedBytes) {
  // gzip header with no time and no name, one deflate block, CRC-32, length:
  // the bytes every run must produce so a spool is recognised after restart.
  EXPECT_EQ(Hex(GzipOpenBracket()), "1f8b08000000000000038b0600f167bb2e01000000");
  EXPECT_EQ(Hex(GzipCloseBracket()), "1f8b08000000000000038b0500c4c2d8c701000000");
  EXPECT_EQ(Hex(GzipComma()), "1f8b0800000000000003d301006e83dae001000000");
  // A gzip stream may be several members back to back, and gunzip joins their output, so pieces
  // compressed separately still read as one text.
  EXPECT_EQ(SystemGunzip(GzipOpenBracket() + GzipComma() + GzipCloseBracket()), "[,]");
}

// An unknown format name is expected to act as jsonl. In the json form each record keeps its
// trailing newline, so the comma starts the next line.
TEST(ReportQueueTest, PayloadFormsDecompressWithStandardGunzip) {
  auto a = MakeRecord(1), b = MakeRecord(2);
  struct Case {
    Format format;
    std::string want;
  } cases[] = {
      {"jsonl", Json(*a) + "\n" + Json(*b) + "\n"},
      {"json", "[" + Json(*a) + "\n," + Json(*b) + "\n]"},
      {"anything else", Json(*a) + "\n" + Json(*b) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ReportQueue q(1 << 20, c.format);
    ASSERT_TRUE(q.Write(*a));
    ASSERT_TRUE(q.Write(*b));
    auto [payload, n] = q.Flush();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(SystemGunzip(payload), c.want);
    if (c.format == "json") {
      // These two checks compare compressed bytes: the brackets must be the fixed members
      // themselves, which the decompressed text alone would not show.
      EXPECT_TRUE(payload.starts_with(GzipOpenBracket()));
      EXPECT_TRUE(payload.ends_with(GzipCloseBracket()));
    }
    // The queue is empty after a flush; an empty flush counts 0.
    auto [empty, zero] = q.Flush();
    EXPECT_EQ(zero, 0);
    // SystemGunzip turns a nonzero exit into a marker text, so this also checks that gzip accepts
    // the bytes. For json the result must be nothing at all, not an empty array.
    EXPECT_EQ(SystemGunzip(empty), "");
  }
}

// A failed send: records written between Flush and Unflush come first, then
// the put-back ones, then later ones; a "json" payload is one array either way.
TEST(ReportQueueTest, PutBackPayloadKeepsOrderAndForm) {
  // Equal numbers give records that encode alike, so the expected text can be built apart from the
  // records written to the queue.
  auto r = [](int n) { return MakeRecord(static_cast<uint32_t>(n)); };
  auto obj = [&](int n) { return Json(*r(n)); };
  struct Case {
    Format format;
    bool write_between;
    std::string want;
  } cases[] = {
      {"json", true, "[" + obj(3) + "\n," + obj(1) + "\n," + obj(2) + "\n," + obj(4) + "\n]"},
      {"json", false, "[" + obj(1) + "\n," + obj(2) + "\n," + obj(4) + "\n]"},
      {"jsonl", true, obj(3) + "\n" + obj(1) + "\n" + obj(2) + "\n" + obj(4) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + (c.write_between ? " with a record between" : ""));
    ReportQueue q(1 << 20, c.format);
    ASSERT_TRUE(q.Write(*r(1)));
    ASSERT_TRUE(q.Write(*r(2)));
    auto [payload, n] = q.Flush();
    if (c.write_between) {
      ASSERT_TRUE(q.Write(*r(3)));
    }
    q.Unflush(payload, n);
    ASSERT_TRUE(q.Write(*r(4)));
    auto [next, count] = q.Flush();
    // Two records put back plus record 4 make 3; record 3, written in between, makes it 4.
    EXPECT_EQ(count, c.write_between ? 4 : 3);
    EXPECT_EQ(SystemGunzip(next), c.want);
    // Decoding checks that the count the queue reports agrees with the records really in the
    // bytes, since the two are handed to Unflush separately.
    auto decoded = DecodePayload(next);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->size(), static_cast<size_t>(count));
  }
}

// With nothing written ahead of it, a put-back json payload must come out as it went in, without a
// comma after the opening bracket.
TEST(ReportQueueTest, PutBackIntoEmptyQueueHasNoSeparator) {
  auto a = MakeRecord(1);
  ReportQueue q(1 << 20, "json");
  ASSERT_TRUE(q.Write(*a));
  auto [payload, n] = q.Flush();
  q.Unflush(payload, n);
  auto [again, m] = q.Flush();
  EXPECT_EQ(m, 1);
  EXPECT_EQ(SystemGunzip(again), "[" + Json(*a) + "\n]");
}

// A record whose encoding fails leaves no separator or text behind.
TEST(ReportQueueTest, FailedEncodingLeavesPayloadWellFormed) {
  auto good1 = MakeRecord(1), good2 = MakeRecord(2);
  auto bad = MakeRecord(3);
  // JSON has no way to write NaN, so this one field makes the encoding fail.
  bad->PacketLossPct = std::nan("");
  for (Format f : {"json", "jsonl"}) {
    SCOPED_TRACE(f);
    ReportQueue q(1 << 20, f);
    ASSERT_TRUE(q.Write(*good1));
    // The failing record sits between two good ones, so a leftover comma or half-written object
    // would land in the middle of the payload and spoil the decoding.
    EXPECT_FALSE(q.Write(*bad));
    ASSERT_TRUE(q.Write(*good2));
    auto [payload, n] = q.Flush();
    EXPECT_EQ(n, 2);
    auto decoded = DecodePayload(payload);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, (std::vector<std::string>{Json(*good1), Json(*good2)}));
  }
}

TEST(ReportQueueTest, SizeLimitCountsCompressedBytes) {
  ReportQueue q(1000, "jsonl");
  int accepted = 0;
  Status st;
  // The condition stores each result in st, so accepted grows only after a successful write and
  // the refused record is not counted. The multiplier spreads the numbers so that records differ
  // in more than their last digits. The bound ends the loop if the limit never trips, and the next
  // assertion then fails.
  for (uint32_t i = 0; i < 100000 && (st = q.Write(*MakeRecord(i * 7919u))); ++i) ++accepted;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "report queue is full");
  EXPECT_TRUE(Is(st.error(), kErrReportQueueFull));
  // The limit is a threshold and not a hard cap: writes are refused once the compressed size has
  // reached 1000, and the size may stand above it.
  EXPECT_GE(q.CompressedSize(), 1000);
  EXPECT_GT(accepted, 1);
  // Every record still inside the compressor is part of the payload.
  auto [payload, n] = q.Flush();
  EXPECT_EQ(n, accepted);
  EXPECT_EQ(DecodePayload(payload)->size(), static_cast<size_t>(accepted));

  // A put-back payload that would reach the limit is dropped.
  ReportQueue small(1000, "jsonl");
  ASSERT_TRUE(small.Write(*MakeRecord(1)));
  // This payload comes from a queue that was filled to the same limit, so it cannot fit. Its
  // records are lost, and only the one already in the small queue still counts.
  small.Unflush(payload, n);
  EXPECT_EQ(small.EntryCount(), 1);
}

TEST(ReportQueueTest, SetFormatKeepsEntriesUnlessTheFormatChanges) {
  auto a = MakeRecord(1);
  ReportQueue q(1 << 20, "json");
  ASSERT_TRUE(q.Write(*a));
  q.SetFormat("json");
  EXPECT_EQ(q.EntryCount(), 1);
  // Unlike setting the same format again, a real change discards what is queued.
  q.SetFormat("jsonl");
  EXPECT_EQ(q.EntryCount(), 0);
  EXPECT_EQ(q.Flush().second, 0);
}

// A payload of the other form (a reconfiguration while it was away) is
// rewritten in the queue's form rather than appended unframed.
TEST(ReportQueueTest, PutBackOfTheOtherFormIsConverted) {
  auto a = MakeRecord(1), b = MakeRecord(2), c = MakeRecord(3);
  for (auto [from, to] : {std::pair<Format, Format>{"json", "jsonl"}, {"jsonl", "json"}}) {
    SCOPED_TRACE(from + " into " + to);
    ReportQueue old(1 << 20, from);
    ASSERT_TRUE(old.Write(*a));
    ASSERT_TRUE(old.Write(*b));
    auto [payload, n] = old.Flush();
    ReportQueue q(1 << 20, to);
    ASSERT_TRUE(q.Write(*c));
    q.Unflush(payload, n);
    auto [next, count] = q.Flush();
    EXPECT_EQ(count, 3);
    // Record c was already queued when the payload came back, so it leads in both forms.
    std::string want = to == "json" ? "[" + Json(*c) + "\n," + Json(*a) + "\n," + Json(*b) + "\n]"
                                    : Json(*c) + "\n" + Json(*a) + "\n" + Json(*b) + "\n";
    EXPECT_EQ(SystemGunzip(next), want);
  }
  // Bytes that are no payload are dropped, not appended.
  ReportQueue q(1 << 20, "json");
  // The count passed in goes with the bytes: one record is claimed here, yet the queue must stay
  // at zero entries.
  q.Unflush("not gzip at all", 1);
  EXPECT_EQ(q.EntryCount(), 0);
}

// ---- HTTP target ----

TEST(HTTPPushTargetTest, PostsPayloadAndReadsTheStatus) {
  testing::Receiver rx;
  auto target = NewHTTPPushTarget(rx.URL(), nullptr);
  ASSERT_TRUE(target);
  ReportQueue q(1 << 20, "json");
  ASSERT_TRUE(q.Write(*MakeRecord(1)));
  auto [payload, n] = q.Flush();
  struct Case {
    int status;
    Format format;
    std::string error;
  } cases[] = {
      {200, "json", ""},
      {204, "jsonl", ""},
      {301, "json", "failed to push data, status code: 301"},
      {404, "jsonl", "failed to push data, status code: 404"},
      {500, "json", "failed to push data, status code: 500"},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The handler reads the status when a request arrives, so it has to be set before the send.
    rx.SetStatus(c.status);
    Status st = (*target)->SendDatasetRecords(runtime::Background(), c.format, payload);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // The receiver never clears its list, so the wait is for the running total over all cases; the
    // last entry is then this case's request.
    ASSERT_TRUE(rx.WaitFor(++i));
    auto got = rx.Requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/push");
    EXPECT_EQ(got.content_type, c.format == "json" ? "application/json" : "application/x-ndjson");
    EXPECT_EQ(got.content_encoding, "gzip");
    EXPECT_EQ(got.body, payload);
  }
  (*target)->SetURL(rx.URL("/other"));
  // The last case left the receiver answering 500, which would make this send fail.
  rx.SetStatus(200);
  EXPECT_TRUE((*target)->SendDatasetRecords(runtime::Background(), "json", payload));
  ASSERT_TRUE(rx.WaitFor(i + 1));
  EXPECT_EQ(rx.Requests().back().target, "/other");
}

TEST(HTTPPushTargetTest, TransportErrorsComeBackUnchanged) {
  uint16_t port;
  {
    // The inner scope destroys the receiver before the send, so its port number is real but
    // nothing listens there any more.
    testing::Receiver gone;
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/push";
  auto target = NewHTTPPushTarget(url, nullptr);
  ASSERT_TRUE(target);
  Status st = (*target)->SendDatasetRecords(runtime::Background(), "json", GzipOpenBracket());
  ASSERT_FALSE(st);
  // Only the prefix is compared, because the rest of the message is the transport's own wording.
  EXPECT_TRUE(st.error().Message().starts_with("Post \"" + url + "\": ")) << st.error().Message();
}

// The extra pool is trusted beside the system's roots, and the certificate
// must still name the host.
TEST(HTTPPushTargetTest, ExtraRootsKeepTheHostNameCheck) {
  qel::testing::TestCa ca;
  auto pool = std::make_shared<tls::CaPool>(tls::CaPool::FromPem(ca.RootPem()).value());
  // The second case fails because the system's roots do not know the test authority. The third has
  // a trusted chain, but its certificate names other.example while the URL says 127.0.0.1.
  struct Case {
    std::string name;
    qel::testing::LeafSpec leaf;
    bool with_pool;
    bool ok;
  } cases[] = {
      {"names 127.0.0.1, pool given", {.common_name = "rx", .ip_addresses = {"127.0.0.1"}}, true, true},
      {"names 127.0.0.1, no pool", {.common_name = "rx", .ip_addresses = {"127.0.0.1"}}, false, false},
      {"names another host", {.common_name = "rx", .dns_names = {"other.example"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = ca.IssueServer(c.leaf);
    auto cert = tls::Certificate::FromPem(leaf.chain_pem, leaf.key_pem);
    ASSERT_TRUE(cert);
    tls::ServerSettings settings{
        .certificate = tls::FromSource(std::make_shared<tls::CertificateSource>(*cert)),
        .alpn = {"h2", "http/1.1"}};
    testing::Receiver rx(runtime::RealClock(), settings);
    auto target = NewHTTPPushTarget(rx.URL(), c.with_pool ? pool : nullptr);
    ASSERT_TRUE(target);
    Status st = (*target)->SendDatasetRecords(runtime::Background(), "json", GzipOpenBracket());
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Message());
    // A refused certificate must stop the client before any request reaches the handler. On
    // success no wait is needed, since the handler records the request before it answers.
    EXPECT_EQ(rx.Count(), c.ok ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qel::datasets
