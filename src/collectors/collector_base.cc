/*
 * Supplies the defaults collectors inherit: options accepted unread, one shared version string.
 */
#include "collectors/collector_base.h"

namespace qel::collectors {

Status CollectorBase::Configure(const Value&) { return Ok(); }

std::string CollectorBase::Version() const { return std::string(kCollectorVersion); }

}  // namespace qel::collectors
