// DatasetClientState: the read cursors of the incremental dataset route, one
// per dataset and client, so that each polling client gets every new record
// of a dataset's buffer once. A cursor is the creation time of the last
// record handed to that client; a dataset keeps at most `max_entries`
// clients, and a new client beyond that evicts the one read or moved longest
// ago (which then starts again from the start of the buffer).
//
// Threads: any number at once. Lookups take the read lock, changes (the
// access stamp of a read included) the write lock, never both at once. Two
// concurrent reads of one client may be served from the same cursor; a
// cursor never moves back.
#pragma once

#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

#include "foundation/qeltime/time.h"
#include "foundation/runtime/clock.h"

namespace qel::sensorapi {

inline constexpr size_t kMaxDatasetClients = 10;

struct DatasetStateEntry {
  qeltime::Time MaxCreationTS;  // of the last record handed to the client
  qeltime::Time LastAccessed;   // last read or update of this entry
};

class DatasetClientState {
 public:
  explicit DatasetClientState(size_t max_entries = kMaxDatasetClients,
                              runtime::Clock clock = runtime::RealClock());

  // The client's cursor, stamping its access; the zero time (and no entry
  // made) for a client without one.
  qeltime::Time MaxCreationTS(const std::string& dataset, const std::string& client);
  // Moves the client's cursor forward to `t` (never back) and stamps its
  // access; a new client first evicts the least recently used one when the
  // dataset holds `max_entries` already.
  void UpdateMaxCreationTS(const std::string& dataset, const std::string& client, qeltime::Time t);

  // The number of clients of `dataset` (tests).
  size_t Clients(const std::string& dataset) const;

 private:
  // Drops the entry with the earliest LastAccessed. Caller holds mu_ (write).
  void EvictOldestEntryForDataset(const std::string& dataset);

  const size_t max_entries_;
  runtime::Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, DatasetStateEntry>> datasets_;
};

}  // namespace qel::sensorapi
