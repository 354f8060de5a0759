/*
 * Wraps one cloud client in two small classes, each implementing the interface that its user, the
 * store or the log buffer, calls. The adapters hold nothing but the shared client, so results and
 * errors pass straight back to the caller.
 */
#include "sensor/qel/cloud_adapters.h"

#include <string>
#include <utility>

namespace qel::sensor {
namespace {

class StoreCloudClient final : public qelstore::QelCloudClient {
 public:
  explicit StoreCloudClient(std::shared_ptr<qelcloud::Client> cloud) : cloud_(std::move(cloud)) {}
  Status SendDatasetRecords(const runtime::Context& ctx, const datasets::Format& format,
                            std::string_view body) override {
    return cloud_->SendDatasetRecords(ctx, format, body);
  }
  Status SubmitSummary(std::string_view bytes) override { return cloud_->SubmitSummary(bytes); }

 private:
  // Shared ownership: the client lives at least as long as the adapter that the store holds.
  const std::shared_ptr<qelcloud::Client> cloud_;
};

class LogUploads final : public logging::LogSubmitter {
 public:
  explicit LogUploads(std::shared_ptr<qelcloud::Client> cloud) : cloud_(std::move(cloud)) {}
  // The text arrives by value and is moved on, so this hop adds no copy.
  Status SubmitLogs(std::string text) override { return cloud_->SubmitLogs(std::move(text)); }

 private:
  const std::shared_ptr<qelcloud::Client> cloud_;
};

}  // namespace

std::shared_ptr<qelstore::QelCloudClient> StoreCloud(std::shared_ptr<qelcloud::Client> cloud) {
  return std::make_shared<StoreCloudClient>(std::move(cloud));
}

std::shared_ptr<logging::LogSubmitter> CloudLogSubmitter(std::shared_ptr<qelcloud::Client> cloud) {
  return std::make_shared<LogUploads>(std::move(cloud));
}

}  // namespace qel::sensor
