// The cloud client as the store and the remote log buffer see it: the store
// pushes records and submits its summary through QelCloudClient, the log
// buffer uploads its text through LogSubmitter. Both forward each call to the
// client unchanged, so they behave as the client does (the no-op client
// succeeds doing nothing; the real one fails while the cloud is away).
//
// Threads: any, as the client allows.
#pragma once

#include <memory>

#include "cloud/qelcloud/client.h"
#include "foundation/logging/flushing_log_buffer.h"
#include "store/qelstore/qel_store.h"

namespace qel::sensor {

// The store's cloud (push target "cloud" and summary submitter) over `cloud`.
std::shared_ptr<qelstore::QelCloudClient> StoreCloud(std::shared_ptr<qelcloud::Client> cloud);

// The remote log buffer's uploads over Client::SubmitLogs.
std::shared_ptr<logging::LogSubmitter> CloudLogSubmitter(std::shared_ptr<qelcloud::Client> cloud);

}  // namespace qel::sensor
