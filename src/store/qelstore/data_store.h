// The storage engine behind the store: the file store on disk, or in
// ephemeral mode a catalogue-only stand-in. The same object serves the
// dataset manager as its record saver.
//
// Threads: every method may be called from any thread, concurrently with the
// others; the engine serialises what must be (the file store: one store lock
// held only for table and catalogue changes, never across a whole read).
// Blocking: reads and saves block the caller on file I/O (a save appends one
// write, an archived or stepped-back window rewrites one archive; a read
// walks the stored windows of its range); no method waits for the network
// or for another task, except Stop, which joins the background work.
// Lifetime: NewDataStore -> Start (once) -> Stop (once; a second Stop only
// closes what came after the first); the engine cannot be started again
// after Stop. Streams from RecordReader may outlive neither the engine nor
// a Reset. Destroying a running engine stops it.
// Errors: std::expected with the messages each method names; failures of
// one window or one file are logged and the rest goes on, so a returned
// error means the operation as a whole did not happen. Nothing throws.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/qeltime/time.h"
#include "foundation/runtime/context.h"
#include "records/datasets/kinds/record.h"
#include "store/convert/format.h"
#include "store/convert/stream.h"
#include "store/qelstore/catalog.h"

namespace qel::qelstore {

// "ephemeral" selects the catalogue-only engine; anything else the file store.
using DataStoreType = std::string;
inline constexpr std::string_view DataStoreTypeFileStore = "filestore";
inline constexpr std::string_view DataStoreTypeEphemeral = "ephemeral";

class DataStore {
 public:
  virtual ~DataStore() = default;

  // The live catalogue; read it through its own (locked) operations.
  virtual Catalog& GetCatalog() = 0;
  // The newest record time of a dataset; the zero time when unknown.
  virtual Expected<qeltime::Time> LastRecordTime(const std::string& key) = 0;
  // The whole windows of `key` from the one holding `start` to the last one
  // starting before `end` (a zero end: one window length after start), in
  // `format`; records inside are not filtered by time. The caller closes the
  // stream. Fails with "startTime is required" for a zero start.
  virtual Expected<convert::ReadCloserPtr> RecordReader(const std::string& key,
                                                        qeltime::Time start, qeltime::Time end,
                                                        convert::Format format) = 0;
  // The stored records of `key` whose timestamp is not before `since`, oldest
  // window first, each with CreationTS = now and DatasetKey = key.
  virtual Expected<std::vector<datasets::RecordPtr>> RecordsSince(const std::string& key,
                                                                  qeltime::Time since) = 0;
  // Empties the store (files and catalogue) while the lock stays held.
  virtual void Reset() = 0;
  // Stores one published batch of a dataset, each record in the window of
  // its own time, also a window already archived or behind the open one;
  // success means every record is written (not yet synced: a crash may
  // lose the last writes, never a record's neighbours). Fails with the
  // first write error, "invalid dataset key %q" or "%s records missing
  // timestamp".
  virtual Status SaveRecords(const std::string& key,
                             const std::vector<datasets::RecordPtr>& records) = 0;
  // How long archived batches of `key` are kept (0: forever).
  virtual Status SetRetention(const std::string& key, std::chrono::nanoseconds retention) = 0;
  // Starts the background work (archiving, catalogue flushes, retention)
  // as tasks of the engine's own group under `ctx`. Does nothing when
  // running or after Stop.
  virtual void Start(const runtime::Context& ctx) = 0;
  // Ends and joins the background work (waiting past its deadline, with a
  // warning, rather than freeing the engine under a task), closes every
  // open batch, writes a changed catalogue and releases the lock. Always
  // succeeds; problems are logged.
  virtual Status Stop() = 0;
};

// The engine of `type` over `base_path` (the "filestore" folder inside
// "qelstore" in the data directory); the file store's errors are those of
// NewFileStore.
Expected<std::unique_ptr<DataStore>> NewDataStore(const DataStoreType& type,
                                                  const std::string& base_path);

}  // namespace qel::qelstore
