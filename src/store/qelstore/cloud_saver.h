// Sending the summary to the cloud: the submitter interface the cloud client
// satisfies, the CloudSaver that compresses and hands over one summary, and
// the periodic submission that builds and sends one every period while a
// network interface is connected.
//
// How the store facade uses it:
//   - with a cloud client, make a CloudSaver over it (the client seen as a
//     summarySubmitter); without one, pass null: the submission then logs
//     "cloud saver is not set, skipping summary refresh" at each start and
//     sends nothing;
//   - own one SummarySubmission (after the Summary and the registry it reads,
//     so that it is destroyed first);
//   - Start: submission.Start(ctx given to Start, 30 s);
//     Stop and PauseNetworkDependencies: submission.Stop();
//     ResumeNetworkDependencies: submission.Start(the ctx given to Start, 30 s).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/async/task_group.h"
#include "foundation/errors/error.h"
#include "foundation/runtime/clock.h"
#include "foundation/runtime/context.h"
#include "store/qelstore/discrete_registry.h"
#include "store/qelstore/summary.h"

namespace qel::qelstore {

// The one call of the cloud client the summary needs.
class summarySubmitter {
 public:
  virtual ~summarySubmitter() = default;
  // Sends the gzip-compressed summary JSON. Called from upload tasks, several
  // at a time; fails with the transport's error.
  virtual Status SubmitSummary(std::string_view bytes) = 0;
};

class CloudSaver {
 public:
  explicit CloudSaver(std::shared_ptr<summarySubmitter> submitter)
      : submitter_(std::move(submitter)) {}

  // Writes the summary's JSON (HTML characters escaped, a line feed after the
  // object), compresses it with gzip at the default level in memory and hands
  // the bytes to the submitter. Fails with the encoder's, the compressor's or
  // the submitter's error. Any thread.
  Status ReportSummary(const QelSummary& summary) const;

 private:
  const std::shared_ptr<summarySubmitter> submitter_;
};

// The periodic submission. Start and Stop may be called from any thread
// (they serialise on a lock of their own); at most one loop runs at a time.
class SummarySubmission {
 public:
  // Attempts per summary: the first and three retries.
  static constexpr int kRetries = 3;
  static constexpr std::chrono::seconds kBackoffInitial{1};
  static constexpr std::chrono::seconds kBackoffMax{20};
  // How long Stop waits for the loop's task (it returns as soon as it ends).
  static constexpr std::chrono::seconds kLoopStopDeadline{10};

  // `saver` may be null (no cloud). `summary` and `registry` must outlive
  // this object.
  SummarySubmission(std::shared_ptr<const CloudSaver> saver, Summary& summary,
                    const DiscreteRegistry& registry, runtime::Clock clock);
  // Stops the loop.
  ~SummarySubmission();
  SummarySubmission(const SummarySubmission&) = delete;
  SummarySubmission& operator=(const SummarySubmission&) = delete;

  // Starts the loop under a context derived from `parent`: the first tick
  // comes one `period` from now. Does nothing when running already; without
  // a saver only logs. On each tick, unless no network interface is
  // connected, builds the summary and, when it has window scores, uploads it
  // on a task of its own (the loop does not wait), retrying after 1 s, 2 s and
  // 4 s until `parent`, or Stop, ends the loop's context.
  void Start(const runtime::Context& parent, std::chrono::nanoseconds period);
  // Ends the loop and any pending retries ("stopped cloud summary") and
  // waits for the loop's task. An upload attempt already under way finishes
  // on its own task. Does nothing when not running.
  void Stop();
  bool Running() const;

 private:
  Status Loop(const runtime::Context& ctx, std::chrono::nanoseconds period);
  void Tick(async::TaskGroup& group, const runtime::Context& ctx);

  const std::shared_ptr<const CloudSaver> saver_;
  Summary& summary_;
  const DiscreteRegistry& registry_;
  const runtime::Clock clock_;

  mutable std::mutex mu_;
  std::unique_ptr<async::TaskGroup> loop_;  // under mu_; set while running
};

}  // namespace qel::qelstore
