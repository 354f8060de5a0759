#include "store/qelstore/cloud_saver.h"

#include "foundation/async/backoff.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "foundation/runtime/select.h"
#include "store/convert/gzip_stream.h"
#include "store/convert/stream.h"

namespace qel::qelstore {

Status CloudSaver::ReportSummary(const QelSummary& summary) const {
  if (submitter_ == nullptr) return Unexpected("summary submitter is not set");
  auto text = MarshalSummary(summary);
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  auto compressed = convert::CompressReader(convert::StringReader(std::move(*text)));
  auto bytes = convert::ReadAll(*compressed);
  if (!bytes) return std::unexpected(bytes.error());
  return submitter_->SubmitSummary(*bytes);
}

SummarySubmission::SummarySubmission(std::shared_ptr<const CloudSaver> saver, Summary& summary,
                                     const DiscreteRegistry& registry, runtime::Clock clock)
    : saver_(std::move(saver)), summary_(summary), registry_(registry), clock_(std::move(clock)) {}

SummarySubmission::~SummarySubmission() { Stop(); }

void SummarySubmission::Start(const runtime::Context& parent, std::chrono::nanoseconds period) {
  if (saver_ == nullptr) {
    log::Info("cloud saver is not set, skipping summary refresh");
    return;
  }
  std::lock_guard lock(mu_);
  if (loop_ != nullptr) return;
  loop_ = std::make_unique<async::TaskGroup>("summary", parent);
  // The ticker starts now, so the first tick is one period after Start
  // however late the loop's thread gets going.
  auto ticker = std::make_shared<runtime::Ticker>(clock_.NewTicker(period));
  const runtime::Context ctx = loop_->Context();
  async::TaskGroup* group = loop_.get();
  loop_->Run(
      "summary",
      [this, ctx, ticker, group] {
        while (true) {
          bool ticked = false;
          runtime::Select()
              .Receive(ticker->C(), [&](std::optional<runtime::WallTime> t) { ticked = t.has_value(); })
              .Done(ctx)
              .Wait();
          if (!ticked) break;
          Tick(*group, ctx);
        }
        ticker->Stop();
        return Ok();
      },
      [](const Error& err) { log::Error("summary saver fatal error", {{"error", err}}); });
  log::Info("started cloud summary");
}

void SummarySubmission::Stop() {
  // The lock is held while the loop ends, so a Start meanwhile waits and
  // never runs a second loop beside it; the loop itself takes no lock here.
  std::lock_guard lock(mu_);
  if (loop_ == nullptr) return;
  // The loop's task uses this object, so it must have ended before Stop
  // returns. A tick never blocks (the build is in memory, the upload runs on
  // a task of its own), so the generous deadline only matters on a machine
  // that is badly overloaded.
  if (auto report = loop_->Stop(kLoopStopDeadline); !report.Ok()) {
    log::Warn("summary loop did not stop in time",
              {{"tasks", static_cast<int64_t>(report.unfinished.size())}});
    while (!loop_->Wait(kLoopStopDeadline)) {
    }
  }
  loop_.reset();
  log::Info("stopped cloud summary");
}

bool SummarySubmission::Running() const {
  std::lock_guard lock(mu_);
  return loop_ != nullptr;
}

void SummarySubmission::Tick(async::TaskGroup& group, const runtime::Context& ctx) {
  if (!registry_.IsNetworkInterfaceConnected()) {
    log::Info("skipping summary - network interface is not connected");
    return;
  }
  auto summary = summary_.GetQelSummary();
  if (!summary) {
    log::Error("failed to get qel summary", {{"error", summary.error()}});
    return;
  }
  if (summary->QelScores.empty()) {
    log::Warn("no Qel Score, skipping sending summary to qel cloud");
    return;
  }
  auto shared = std::make_shared<const QelSummary>(std::move(*summary));
  auto saver = saver_;
  // The uploads belong to the loop's group and end with it.
  async::RunWithBackoff(
      group, ctx, [saver, shared] { return saver->ReportSummary(*shared); }, nullptr, kRetries,
      async::BackoffOptions(kBackoffInitial, kBackoffMax, 2), clock_);
}

}  // namespace qel::qelstore
