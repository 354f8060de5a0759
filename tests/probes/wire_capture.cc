/*
 * Measures request and answer times from a tcpdump capture. WireCapture runs tcpdump into a pcap
 * file; ReadPcap turns that file into packets with a time, a direction and a payload size, and
 * PairExchanges matches them to the pings' start times. Call WaitReady before the first ping, or
 * its packets may be missed, and StopAndPair after the last.
 */
#include "probes/wire_capture.h"
#include "support/files.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace qel::anyping::testing {

namespace {

using qel::testing::ReadFile;

uint32_t Le32(const unsigned char* p) {
  // Each byte is widened before its shift, so a high top byte can't overflow a signed int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

WireCapture::WireCapture(const std::string& interface, const std::string& filter,
                         std::string pcap_path, std::string local_ip)
    : pcap_path_(std::move(pcap_path)),
      log_path_(pcap_path_ + ".log"),
      local_ip_(std::move(local_ip)) {
  // Each packet is read and written as it comes (nothing waits in a buffer
  // when the capture stops); headers are enough.
  tcpdump_ = std::make_unique<Process>(
      std::vector<std::string>{"tcpdump", "-i", interface, "-n", "-U", "--immediate-mode", "-s", "128",
                               "--time-stamp-precision=nano", "-w", pcap_path_, filter},
      log_path_, std::vector<std::string>{}, SIGINT);
}

WireCapture::~WireCapture() = default;

bool WireCapture::WaitReady() {
  if (!tcpdump_->started()) return false;
  // 500 checks 10 ms apart, so about 5 s at most.
  for (int i = 0; i < 500; ++i) {
    if (ReadFile(log_path_).find("listening on") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<WireExchange> WireCapture::StopAndPair(const std::vector<int64_t>& began_wall_ns) {
  for (int i = 0; i < 300; ++i) {
    auto got = PairExchanges(ReadPcap(pcap_path_, local_ip_), began_wall_ns);
    // An answer for the last ping ends the wait, as does an empty list of pings. Otherwise 300
    // rounds of 10 ms bound it to about 3 s plus reading time.
    if (got.empty() || got.back().answer_ns != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tcpdump_->Stop();
  // Read again after the stop, to include what was written since the last look.
  return PairExchanges(ReadPcap(pcap_path_, local_ip_), began_wall_ns);
}

std::vector<WirePacket> ReadPcap(const std::string& path, const std::string& local_ip) {
  const std::string data = ReadFile(path);
  std::vector<WirePacket> out;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // The nanosecond pcap format, little-endian as tcpdump writes it here,
  // with Ethernet frames.
  if (data.size() < 24 || Le32(p) != 0xa1b23c4d || Le32(p + 20) != 1) return out;
  in_addr local{};
  inet_pton(AF_INET, local_ip.c_str(), &local);
  for (size_t at = 24; at + 16 <= data.size();) {
    const unsigned char* rec = p + at;
    const uint32_t caplen = Le32(rec + 8);
    if (at + 16 + caplen > data.size()) break;
    const unsigned char* frame = rec + 16;
    // Moves on before the filters below, so a skipped frame can't stall the loop.
    at += 16 + caplen;
    if (caplen < 14 + 20 || Be16(frame + 12) != 0x0800) continue;
    const unsigned char* ip = frame + 14;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const size_t ihl = size_t(ip[0] & 0x0f) * 4;
    const size_t total = Be16(ip + 2);
    const int proto = ip[9];
    if (caplen < 14 + ihl + 20) continue;
    WirePacket w;
    w.wall_ns = int64_t(Le32(rec)) * 1'000'000'000 + Le32(rec + 4);
    w.outgoing = std::memcmp(ip + 12, &local, 4) == 0;
    const unsigned char* l4 = ip + ihl;
    if (proto == IPPROTO_TCP) {
      const size_t doff = size_t(l4[12] >> 4) * 4;
      // Taken from the IP length, as the capture cuts frames at 128 bytes. A total of 152 with
      // headers of 20 and 32 leaves 100; a bare acknowledgement gives 0.
      w.payload = total > ihl + doff ? total - ihl - doff : 0;
    } else if (proto == IPPROTO_UDP) {
      w.payload = Be16(l4 + 4) > 8 ? Be16(l4 + 4) - 8 : 0;
    } else {
      continue;
    }
    out.push_back(w);
  }
  return out;
}

std::vector<WireExchange> PairExchanges(const std::vector<WirePacket>& packets,
                                        const std::vector<int64_t>& began_wall_ns) {
  std::vector<WireExchange> out;
  size_t at = 0;
  // `at` only moves forward, so the start times must ascend. For a ping begun at 100, a request at
  // 110 and an answer at 150 give a round trip of 40.
  for (int64_t began : began_wall_ns) {
    WireExchange x;
    while (at < packets.size() &&
           (packets[at].wall_ns < began || !packets[at].outgoing || packets[at].payload == 0)) {
      ++at;
    }
    if (at < packets.size()) {
      x.request_ns = packets[at].wall_ns;
      while (at < packets.size() && (packets[at].outgoing || packets[at].payload == 0)) ++at;
      if (at < packets.size()) x.answer_ns = packets[at].wall_ns;
    }
    out.push_back(x);
  }
  return out;
}

}  // namespace qel::anyping::testing
