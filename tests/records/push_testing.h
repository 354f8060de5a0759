// Helpers for the push tests: a loopback HTTP receiver (our own server) that
// records every payload and answers with a chosen status, standard gunzip
// over a payload, and sample records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/runtime/clock.h"
#include "net/http/server.h"
#include "records/datasets/kinds/record.h"
#include "support/datasets/sample_record.h"
#include "support/run_program.h"

namespace qel::datasets::testing {

struct Received {
  std::string method;
  std::string target;
  std::string content_type;
  std::string content_encoding;
  std::string body;
  int status = 0;        // the answer given
  runtime::WallTime at;  // the receiver's clock at arrival
};

class Receiver {
 public:
  // Plain HTTP on 127.0.0.1, or TLS with `tls`. Arrival times come from `clock`.
  explicit Receiver(runtime::Clock clock = runtime::RealClock(),
                    std::optional<tls::ServerSettings> tls = std::nullopt)
      : clock_(std::move(clock)), tls_(tls.has_value()) {
    http::ServerOptions options;
    options.tls = std::move(tls);
    options.workers = 2;
    // What these tests check is what the client sends; a client starved by a
    // loaded machine must not be cut off by the server's guard against slow
    // peers before it gets there.
    options.head_timeout = std::chrono::seconds(120);
    auto server = http::Server::Start(std::move(options), [this](http::ServerRequest& req,
                                                                 http::ResponseWriter& resp) {
      Received r;
      r.method = req.method;
      r.target = req.target;
      r.content_type = req.header.Get("Content-Type");
      r.content_encoding = req.header.Get("Content-Encoding");
      r.body = req.ReadAll(64 << 20).value_or("");
      r.at = clock_.Now();
      int status;
      {
        std::lock_guard lock(mu_);
        status = status_;
        r.status = status;
        requests_.push_back(std::move(r));
      }
      cv_.notify_all();
      resp.WriteHeader(status);
    });
    if (!server) {
      ADD_FAILURE() << server.error().Message();
      std::abort();
    }
    server_ = std::move(*server);
  }
  ~Receiver() { (void)server_->Stop(std::chrono::seconds(1)); }

  std::string URL(const std::string& path = "/push") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->Port()) +
           path;
  }
  uint16_t Port() const { return server_->Port(); }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Waits (real time, at most 20 s) until `n` requests have arrived.
  bool WaitFor(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
  }

 private:
  runtime::Clock clock_;
  bool tls_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int status_ = 200;
  std::vector<Received> requests_;
  std::unique_ptr<http::Server> server_;
};

// The payload decompressed by the system's gzip (every member, in order).
inline std::string SystemGunzip(const std::string& payload) {
  auto run = qel::testing::RunProgram({"/usr/bin/gzip", "-dc"}, {}, payload);
  return run.exit_code == 0 ? run.out : "<gzip failed: " + run.out + run.err + ">";
}

// A record of `dataset` with `n` as latency count, created at `created`,
// stamped `stamp`, with every dimension set (so masking changes it).
inline std::shared_ptr<SampleRecord> MakeRecord(uint32_t n, const std::string& dataset = "sample_1s",
                                                qeltime::Time created = {}, qeltime::Time stamp = {}) {
  auto r = std::make_shared<SampleRecord>();
  r->Dims = FullDimensions();
  r->Pingers = "p" + std::to_string(n);
  r->LatencyCount = n;
  r->Meta.Timestamp = stamp;
  r->Meta.IntervalMs = 1000;
  r->Meta.Dataset = "sample";
  r->Meta.DatasetKey = dataset;
  r->Meta.CreationTS = created;
  return r;
}

inline std::string Json(const Record& r) { return r.Encode().value(); }

}  // namespace qel::datasets::testing
