// Client: an outgoing farlink connection to one target sensor, as the
// client pool and the sensor API's farlink routes hold it. The connection
// itself (connecting through the cloud, HTTP over its data channels) is
// built on this interface by the outgoing-connection code.
//
// Threads: any, at once.
#pragma once

#include "cloud/farlink/status.h"
#include "foundation/errors/error.h"

namespace qel::farlink {

class Client {
 public:
  virtual ~Client() = default;
  // How the connection stands (GetStatus of its peer connection).
  virtual farlink::Status ConnectionStatus() const = 0;
  // Stops the candidate relay and closes the peer connection. Fails when
  // closing did not go cleanly; the connection is closed all the same.
  virtual qel::Status Close() = 0;
};

}  // namespace qel::farlink
