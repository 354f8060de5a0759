// A scripted mDNS/DNS-SD responder under the real ServiceDiscovery: tests
// see what discovery published and browsed, choose what Open returns, and
// deliver browse events themselves, with no avahi daemon.
//
//   auto script = std::make_shared<discovery::testing::Script>();
//   auto sd = discovery::testing::NewScriptedDiscovery(script, clock);
//   sd->UpdateConfig(0, std::nullopt, false, kBrowseQel, callback);
//   script->Deliver(BrowseOp::kAdded, entry);   // the browse callback runs
//
// Threads: the script locks its own state; Deliver runs the handler on the
// caller's thread, as the responder's loop would on its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/permissions/permissions.h"
#include "foundation/runtime/clock.h"
#include "platform/discovery/service_discovery.h"
#include "platform/discovery/zeroconf_client.h"

namespace qel::discovery::testing {

using namespace std::chrono_literals;

// What the scripted responder saw, shared by every client it made.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  int made = 0;
  int opens = 0;
  int closes = 0;
  int reloads = 0;
  Status next_open;  // what Open returns
  std::optional<ServiceEntry> published;
  std::vector<std::string> browse_types;
  BrowseHandler handler;  // of the newest open client

  // `pred` runs under the script's lock: it must not call into discovery.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pred(*this); });
  }
  void Deliver(BrowseOp op, ServiceEntry entry) {
    BrowseHandler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    ASSERT_TRUE(h) << "no browsing client";
    h(BrowseEvent{op, std::move(entry)});
  }
};

class ScriptedClient final : public ZeroconfClient {
 public:
  explicit ScriptedClient(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void Browse(BrowseHandler handler, std::vector<std::string> types) override {
    handler_ = std::move(handler);
    types_ = std::move(types);
  }
  void Publish(ServiceEntry service) override { published_ = std::move(service); }
  Status Open() override {
    std::lock_guard lock(s_->mu);
    ++s_->opens;
    s_->published = published_;
    s_->browse_types = types_;
    if (s_->next_open) s_->handler = handler_;
    s_->cv.notify_all();
    return s_->next_open;
  }
  void Reload() override {
    std::lock_guard lock(s_->mu);
    ++s_->reloads;
    s_->cv.notify_all();
  }
  Status Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
    s_->handler = nullptr;
    s_->cv.notify_all();
    return Ok();
  }

 private:
  std::shared_ptr<Script> s_;
  BrowseHandler handler_;
  std::vector<std::string> types_;
  std::optional<ServiceEntry> published_;
};

class FixedHost final : public HostFacts {
 public:
  Expected<std::string> HostName() const override { return std::string("box.localdomain"); }
  std::vector<HostInterface> Interfaces() const override { return {}; }
};

// Discovery over `script` with a fixed host and no permissions policy
// (nothing is deferred) unless one is given; its refresh ticker on `clock`.
inline std::unique_ptr<ServiceDiscovery> NewScriptedDiscovery(
    std::shared_ptr<Script> script, runtime::Clock clock = runtime::RealClock(),
    std::shared_ptr<permissions::Policy> policy = nullptr) {
  ServiceDiscoveryOptions options;
  options.clock = std::move(clock);
  options.host = std::make_shared<FixedHost>();
  options.new_client = [s = std::move(script)] {
    {
      std::lock_guard lock(s->mu);
      ++s->made;
    }
    return std::make_unique<ScriptedClient>(s);
  };
  return std::make_unique<ServiceDiscovery>(std::move(policy), std::move(options));
}

}  // namespace qel::discovery::testing
