/*
 * Finds a host's IPv4 addresses by sending ldns-built queries over UDP to a list of servers, one
 * server after another. The constructor fixes that list once, so later changes to the resolver
 * configuration are not seen. LookupIPv4 dials, writes and reads per server, with BuildQuery
 * making the wire bytes and ParseAnswer sorting the replies; a random identifier ties the two
 * together. Trouble with one server moves on to the next, while an ended context, an unusable name
 * or NXDOMAIN ends the whole lookup.
 */
#include "collectors/bandwidth/stub_resolver.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <random>
#include <sstream>

#include "foundation/log/log.h"

namespace qel::collectors::bandwidth {

const Error kErrNoSuchHost("no such host");
const Error kErrNoAddress("no DNS server answered with an address");

// An invalid query name or an ended context gives false, so a caller that retries on true does not
// retry those.
bool IsNameResolutionError(const Error& err) { return Is(err, kErrNoSuchHost) || Is(err, kErrNoAddress); }

namespace {

Expected<std::vector<uint8_t>> BuildQuery(std::string_view host, uint16_t id) {
  std::string fqdn(host);
  // The name is made absolute: "a.example" becomes "a.example.", and a name that already ends in a
  // dot is kept.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (owner == nullptr) return Unexpected("dns: invalid query name " + fqdn);
  // The packet takes over owner without copying it, so the ldns_pkt_free below releases both.
  ldns_pkt* pkt = ldns_pkt_query_new(owner, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
  if (pkt == nullptr) return Unexpected("dns: cannot build query");
  ldns_pkt_set_id(pkt, id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  if (st != LDNS_STATUS_OK) return Unexpected(std::string("dns: ") + ldns_get_errorstr_by_id(st));
  std::vector<uint8_t> out(wire, wire + size);
  // ldns allocates the wire buffer with malloc and leaves it to the caller, so the bytes are
  // copied out before it is freed.
  free(wire);
  return out;
}

struct Answer {
  bool matched = false;  // a response to our query
  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
  std::vector<std::string> addresses;
};

// Unparsable data, a foreign identifier or a packet that is itself a query leaves matched false.
// For a CNAME followed by an A record, only the A record's address is kept.
Answer ParseAnswer(std::span<const uint8_t> data, uint16_t id) {
  Answer out;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data.data(), data.size()) != LDNS_STATUS_OK) return out;
  if (ldns_pkt_id(pkt) == id && ldns_pkt_qr(pkt)) {
    out.matched = true;
    out.rcode = ldns_pkt_get_rcode(pkt);
    ldns_rr_list* answers = ldns_pkt_answer(pkt);
    for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(answers, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
      ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
      // inet_ntop reads exactly four bytes for AF_INET, so record data of another size must not
      // reach it.
      if (ldns_rdf_size(rdf) != 4) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, ldns_rdf_data(rdf), text, sizeof text) != nullptr) out.addresses.emplace_back(text);
    }
  }
  ldns_pkt_free(pkt);
  return out;
}

// A query identifier from the system's CSPRNG, as protocol identifiers are
// drawn (foundation/random/random.h). Not from a thread_local generator: its
// 5 kB of state would sit in the static TLS block of every thread of the
// process, each block cleared (so made resident) when its thread starts.
uint16_t NewQueryId() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1) return id;
  return static_cast<uint16_t>(std::random_device{}());
}

}  // namespace

std::vector<std::string> NameserversOf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // The first word must be exactly "nameserver", so "#nameserver x" is skipped, as is a line
    // without a value. Words after the value are ignored.
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    out.push_back(value);
  }
  return out;
}

StubResolver::StubResolver(StubResolverOptions options, DnsDialTracker& tracker)
    : options_(std::move(options)), tracker_(tracker) {
  servers_ = options_.servers;
  if (servers_.empty()) {
    // A file that cannot be opened yields empty text and so no servers, which leads to the
    // loopback default below.
    std::ifstream in(options_.resolv_conf);
    std::stringstream text;
    text << in.rdbuf();
    servers_ = NameserversOf(text.str());
  }
  if (servers_.empty()) servers_.push_back("127.0.0.1:53");
}

Expected<std::vector<std::string>> StubResolver::LookupIPv4(const runtime::Context& ctx, std::string_view host) {
  in_addr literal{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &literal) == 1) return std::vector<std::string>{std::string(host)};
  const std::string action = "lookup " + std::string(host);
  Error reason = kErrNoAddress;
  for (const auto& server : servers_) {
    std::string address = server;
    in6_addr v6{};
    if (inet_pton(AF_INET6, server.c_str(), &v6) == 1) {
      address = "[" + server + "]:53";
    } else if (server.find(':') == std::string::npos) {
      address = server + ":53";
    }
    auto conn = tracker_.Dial(ctx, "udp", address);
    if (!conn) {
      if (auto err = ctx.Err()) return Unexpected(*err);
      log::Debug("dns server unusable", {{"server", address}, {"error", conn.error()}});
      continue;
    }
    const uint16_t id = NewQueryId();
    auto query = BuildQuery(host, id);
    if (!query) return Unexpected(Error::Wrap(action, query.error()));
    if (auto st = (*conn)->Write(*query); !st) {
      log::Debug("dns query not sent", {{"server", address}, {"error", st.error()}});
      continue;
    }
    // The deadline is set once, outside the read loop, so stray datagrams cannot stretch the wait
    // for this server.
    const auto deadline = std::chrono::steady_clock::now() + options_.per_server_timeout;
    std::array<uint8_t, 1500> buffer{};
    bool next_server = false;
    while (!next_server) {
      auto n = (*conn)->Read(ctx, buffer, deadline);
      if (!n) {
        // A read also fails when the context ends; that must stop the lookup rather than count
        // against the server.
        if (auto err = ctx.Err()) return Unexpected(*err);
        log::Debug("dns server gave no answer", {{"server", address}, {"error", n.error()}});
        next_server = true;
        break;
      }
      Answer answer = ParseAnswer(std::span<const uint8_t>(buffer.data(), *n), id);
      if (!answer.matched) continue;  // a stray datagram: keep waiting
      if (answer.rcode == LDNS_RCODE_NXDOMAIN) return Unexpected(Error::Wrap(action, kErrNoSuchHost));
      if (answer.rcode == LDNS_RCODE_NOERROR && !answer.addresses.empty()) return answer.addresses;
      log::Debug("dns server refused or had no address",
                 {{"server", address}, {"rcode", static_cast<int64_t>(answer.rcode)}});
      next_server = true;
    }
  }
  return Unexpected(Error::Wrap(action, reason));
}

}  // namespace qel::collectors::bandwidth
