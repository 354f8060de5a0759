/*
 * Gives the error returned by NoOpClient's failing calls its single definition.
 */
#include "cloud/qelcloud/noop_client.h"

namespace qel::qelcloud {

const Error kErrCloudDisabled("qel cloud is disabled");

}  // namespace qel::qelcloud
