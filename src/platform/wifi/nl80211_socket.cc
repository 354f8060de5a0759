// The live nl80211 transport over libnl-genl-3.
//
// Every wait is bounded: the request socket has a short receive timeout and
// each exchange a deadline, so a kernel that never answers ends the call
// with an error instead of blocking a collector for good.

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "foundation/text/format.h"
#include "platform/wifi/nl80211_transport.h"

namespace qel::wifi {

const Error kNoWifi("nl80211 is not available");

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kExchangeLimit = std::chrono::seconds(5);

// What the callbacks of one exchange gather.
struct Exchange {
  std::vector<NetlinkMessage> replies;
  bool done = false;
  int error = 0;  // the kernel's negative errno
};

int OnValid(nl_msg* msg, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  const nlmsghdr* nlh = nlmsg_hdr(msg);
  const auto* bytes = reinterpret_cast<const uint8_t*>(nlh);
  ex->replies.emplace_back(bytes, bytes + nlh->nlmsg_len);
  return NL_OK;
}

int OnFinish(nl_msg*, void* arg) {
  static_cast<Exchange*>(arg)->done = true;
  return NL_STOP;
}

int OnError(sockaddr_nl*, nlmsgerr* err, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  ex->error = err->error;
  ex->done = true;
  return NL_STOP;
}

struct SocketDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using SocketPtr = std::unique_ptr<nl_sock, SocketDeleter>;

struct MsgDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using MsgPtr = std::unique_ptr<nl_msg, MsgDeleter>;

struct CbDeleter {
  void operator()(nl_cb* c) const { nl_cb_put(c); }
};
using CbPtr = std::unique_ptr<nl_cb, CbDeleter>;

Error NlError(std::string_view action, int rc) {
  return Error(text::Sprintf("nl80211: %s: %s", action, nl_geterror(rc)));
}

Expected<SocketPtr> Connect() {
  SocketPtr sock(nl_socket_alloc());
  if (!sock) return Unexpected("nl80211: cannot allocate a netlink socket");
  if (int rc = genl_connect(sock.get()); rc < 0) return Unexpected(NlError("connect", rc));
  return sock;
}

class LiveTransport final : public Nl80211Transport {
 public:
  LiveTransport(SocketPtr sock, int family) : sock_(std::move(sock)), family_(family) {}

  Expected<std::vector<NetlinkMessage>> Dump(const DumpRequest& request) override {
    MsgPtr msg(nlmsg_alloc());
    if (!msg) return Unexpected("nl80211: cannot allocate a message");
    if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, request.command,
                     0)) {
      return Unexpected("nl80211: cannot build a request");
    }
    if (request.ifindex != 0 && nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, request.ifindex) < 0) {
      return Unexpected("nl80211: cannot build a request");
    }
    if (request.wiphy) {
      if (nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, *request.wiphy) < 0 ||
          nla_put_flag(msg.get(), NL80211_ATTR_SPLIT_WIPHY_DUMP) < 0) {
        return Unexpected("nl80211: cannot build a request");
      }
    }
    auto ex = Run(msg.get());
    if (!ex) return Unexpected(ex.error());
    if (ex->error != 0) {
      return Unexpected(
          text::Sprintf("nl80211: command %d: %s", request.command, std::strerror(-ex->error)));
    }
    return std::move(ex->replies);
  }

  Expected<ScanOutcome> Scan(uint32_t ifindex, std::chrono::milliseconds timeout,
                             const runtime::Context& ctx) override {
    // Join the scan group before asking, or the end of a quick scan could
    // pass unseen.
    auto events = Connect();
    if (!events) return Unexpected(events.error());
    int group = genl_ctrl_resolve_grp(events->get(), "nl80211", "scan");
    if (group < 0) return ScanOutcome::kNotFresh;
    if (int rc = nl_socket_add_membership(events->get(), group); rc < 0) {
      return Unexpected(NlError("join the scan group", rc));
    }
    nl_socket_disable_seq_check(events->get());
    nl_socket_set_nonblocking(events->get());

    MsgPtr msg(nlmsg_alloc());
    if (!msg) return Unexpected("nl80211: cannot allocate a message");
    if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_ACK,
                     NL80211_CMD_TRIGGER_SCAN, 0) ||
        nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, ifindex) < 0) {
      return Unexpected("nl80211: cannot build a request");
    }
    // One empty name: an active scan for every network, hidden ones included.
    nlattr* ssids = nla_nest_start(msg.get(), NL80211_ATTR_SCAN_SSIDS);
    if (ssids == nullptr || nla_put(msg.get(), 1, 0, "") < 0) {
      return Unexpected("nl80211: cannot build a request");
    }
    nla_nest_end(msg.get(), ssids);
    auto ack = Run(msg.get());
    if (!ack) return Unexpected(ack.error());
    // Busy (another scan runs), not permitted (no CAP_NET_ADMIN), down: the
    // earlier results are what there is.
    if (ack->error != 0) return ScanOutcome::kNotFresh;

    Exchange ex;
    CbPtr cb(nl_cb_alloc(NL_CB_DEFAULT));
    if (!cb) return Unexpected("nl80211: cannot allocate callbacks");
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, OnValid, &ex);
    const auto deadline = SteadyClock::now() + timeout;
    pollfd pfd{nl_socket_get_fd(events->get()), POLLIN, 0};
    while (SteadyClock::now() < deadline && !ctx.IsDone()) {
      // Short slices, so that a cancelled context ends the wait soon.
      int ready = poll(&pfd, 1, 100);
      if (ready <= 0) continue;
      nl_recvmsgs(events->get(), cb.get());
      for (const auto& m : ex.replies) {
        if (MessageInterfaceIndex(m) != ifindex) continue;
        uint8_t cmd = MessageCommand(m);
        if (cmd == NL80211_CMD_NEW_SCAN_RESULTS) return ScanOutcome::kFresh;
        if (cmd == NL80211_CMD_SCAN_ABORTED) return ScanOutcome::kNotFresh;
      }
      ex.replies.clear();
    }
    return ScanOutcome::kNotFresh;
  }

 private:
  // Sends `msg` and gathers the answer until the dump ends, the kernel
  // acknowledges or refuses, or the exchange limit passes.
  Expected<Exchange> Run(nl_msg* msg) {
    if (int rc = nl_send_auto(sock_.get(), msg); rc < 0) return Unexpected(NlError("send", rc));
    Exchange ex;
    CbPtr cb(nl_cb_alloc(NL_CB_DEFAULT));
    if (!cb) return Unexpected("nl80211: cannot allocate callbacks");
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, OnValid, &ex);
    nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, OnFinish, &ex);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, OnFinish, &ex);
    nl_cb_err(cb.get(), NL_CB_CUSTOM, OnError, &ex);
    const auto deadline = SteadyClock::now() + kExchangeLimit;
    while (!ex.done) {
      if (SteadyClock::now() >= deadline) return Unexpected("nl80211: no answer from the kernel");
      int rc = nl_recvmsgs(sock_.get(), cb.get());
      if (rc < 0 && !ex.done) return Unexpected(NlError("receive", rc));
    }
    return ex;
  }

  SocketPtr sock_;
  int family_;
};

}  // namespace

Expected<std::unique_ptr<Nl80211Transport>> OpenNl80211() {
  auto sock = Connect();
  if (!sock) return Unexpected(sock.error());
  int family = genl_ctrl_resolve(sock->get(), "nl80211");
  if (family < 0) return Unexpected(kNoWifi);
  nl_socket_enable_msg_peek(sock->get());
  // A receive timeout turns a silent kernel into a bounded wait (libnl
  // reports the timeout as "nothing read", and the exchange deadline ends it).
  timeval tv{1, 0};
  setsockopt(nl_socket_get_fd(sock->get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::unique_ptr<Nl80211Transport>(new LiveTransport(std::move(*sock), family));
}

}  // namespace qel::wifi
