/*
 * Serves the summary's JSON from a kept text that is cut in two around the creation time, so a
 * request in the same second and at the same version costs a concatenation instead of a build.
 * Json tries the kept text first and otherwise builds, encodes, splits and stores a new one, while
 * the other public methods only read. A Kept is not modified once kept_ points to it, so readers
 * copy the pointer under the mutex and do the string work outside it.
 */
#include "store/qelstore/summary_body.h"

#include <string_view>

#include "foundation/qeltime/time.h"

namespace qel::qelstore {
namespace {

constexpr std::string_view kCreatedKey = "\"created_ts\":";

// Rounds toward minus infinity: -1 gives -(1000 / 1000) = -1, where plain division would give 0
// and merge the seconds on both sides of zero.
int64_t FloorSecond(int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

SummaryBody::SummaryBody(Summary& summary, std::function<uint64_t()> version, runtime::Clock clock)
    : summary_(summary), version_(std::move(version)), clock_(std::move(clock)) {}

int64_t SummaryBody::NowMs() const { return qeltime::Time::FromSys(clock_.Now()).UnixMilli(); }

std::shared_ptr<const SummaryBody::Kept> SummaryBody::Load() const {
  std::lock_guard lock(mu_);
  return kept_;
}

// Equality, not order: a clock set back also makes the kept body stale.
bool SummaryBody::IsCurrent(const Kept& kept, int64_t now_ms) const {
  return kept.second == FloorSecond(now_ms) && kept.version == version_();
}

std::string SummaryBody::Stamp(const Kept& kept, int64_t now_ms) {
  std::string out;
  const std::string ms = std::to_string(now_ms);
  out.reserve(kept.head.size() + ms.size() + kept.tail.size());
  out.append(kept.head).append(ms).append(kept.tail);
  return out;
}

std::optional<std::string> SummaryBody::Current() const {
  auto kept = Load();
  const int64_t now_ms = NowMs();
  if (kept == nullptr || !IsCurrent(*kept, now_ms)) return std::nullopt;
  return Stamp(*kept, now_ms);
}

bool SummaryBody::IsCurrent() const {
  auto kept = Load();
  return kept != nullptr && IsCurrent(*kept, NowMs());
}

std::optional<std::string> SummaryBody::Latest() const {
  auto kept = Load();
  if (kept == nullptr) return std::nullopt;
  return Stamp(*kept, NowMs());
}

Expected<std::string> SummaryBody::Json() {
  if (auto body = Current()) return std::move(*body);
  // Read before the build: a change during it leaves the kept body stale.
  const uint64_t version = version_();
  auto summary = summary_.GetQelSummary();
  if (!summary) return std::unexpected(summary.error());
  auto text = MarshalSummary(*summary);
  if (!text) return std::unexpected(text.error());

  // Split around the value of "created_ts" (the second member, after the
  // fixed version): the text is kept only when the value is where expected.
  const std::string ms = std::to_string(summary->CreatedTs);
  const size_t key = text->find(kCreatedKey);
  // When the digits do not follow the key, the text is still returned but nothing is kept.
  if (key == std::string::npos || text->compare(key + kCreatedKey.size(), ms.size(), ms) != 0) {
    return std::move(*text);
  }
  auto kept = std::make_shared<Kept>();
  kept->version = version;
  kept->second = FloorSecond(summary->CreatedTs);
  kept->head = text->substr(0, key + kCreatedKey.size());
  kept->tail = text->substr(key + kCreatedKey.size() + ms.size());
  {
    std::lock_guard lock(mu_);
    // Overlapping builds can finish out of order, so a slow older one must not replace a newer
    // body. On a full tie the last to finish wins.
    const bool later = kept_ == nullptr || kept->second > kept_->second ||
                       (kept->second == kept_->second && kept->version >= kept_->version);
    if (later) kept_ = kept;
  }
  return std::move(*text);
}

}  // namespace qel::qelstore
