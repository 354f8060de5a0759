// The storage engine behind the store: the file store on disk, or in
// ephemeral mode a catalogue-only stand-in. The same object serves the
// dataset manager as its record saver.
//
// Every method may be called from any thread.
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
  // Empties the store.
  virtual void Reset() = 0;
  // Appends one published batch of a dataset.
  virtual Status SaveRecords(const std::string& key,
                             const std::vector<datasets::RecordPtr>& records) = 0;
  // How long archived batches of `key` are kept (0: forever).
  virtual Status SetRetention(const std::string& key, std::chrono::nanoseconds retention) = 0;
  // Starts the background work, under `ctx`.
  virtual void Start(const runtime::Context& ctx) = 0;
  // Ends the background work and closes every open batch.
  virtual Status Stop() = 0;
};

// The engine of `type` over `base_path` (the "filestore" folder inside
// "qelstore" in the data directory); the file store's errors are those of
// NewFileStore.
Expected<std::unique_ptr<DataStore>> NewDataStore(const DataStoreType& type,
                                                  const std::string& base_path);

}  // namespace qel::qelstore
