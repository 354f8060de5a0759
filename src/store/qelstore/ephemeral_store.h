// The engine of ephemeral mode: nothing is written anywhere; only the
// catalogue says which datasets saved records and when.
#pragma once

#include "store/qelstore/data_store.h"

namespace qel::qelstore {

class EphemeralStore final : public DataStore {
 public:
  Catalog& GetCatalog() override { return catalog_; }
  // The zero time.
  Expected<qeltime::Time> LastRecordTime(const std::string&) override { return qeltime::Time(); }
  // The empty data of `format` (gzip-compressed when it is); never fails.
  Expected<convert::ReadCloserPtr> RecordReader(const std::string& key, qeltime::Time start,
                                                qeltime::Time end, convert::Format format) override;
  // No records.
  Expected<std::vector<datasets::RecordPtr>> RecordsSince(const std::string&,
                                                          qeltime::Time) override {
    return std::vector<datasets::RecordPtr>{};
  }
  void Reset() override {}
  // Creates or updates the key's entry (type of the first record, newest
  // record time, update time); always succeeds.
  Status SaveRecords(const std::string& key,
                     const std::vector<datasets::RecordPtr>& records) override;
  Status SetRetention(const std::string&, std::chrono::nanoseconds) override { return Ok(); }
  void Start(const runtime::Context&) override {}
  Status Stop() override { return Ok(); }

 private:
  Catalog catalog_;
};

}  // namespace qel::qelstore
