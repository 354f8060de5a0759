// Names and window arithmetic of the file store's folder, shared by its
// source files. Internal to the store.
//
// The store makes only these names, and removes only these:
//   base folder:    filestore.lock, catalog.json (+ ".tmp", ".corrupt"), <key>/
//   dataset folder: <day ms>/
//   day folder:     <start ms>.jsonl, <start ms><archive ext>, the latter + ".tmp"
// Anything else found there belongs to someone else and is left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/runtime/clock.h"
#include "store/convert/format.h"
#include "store/qelstore/disk.h"

namespace qel::qelstore::layout {

inline constexpr int64_t kDayMs = 24 * 3600 * 1000;
inline constexpr convert::Format kPendingBatchFormat{convert::FormatType::JSONLines, false};
inline constexpr std::string_view kLockFile = "filestore.lock";
inline constexpr std::string_view kCatalogFile = "catalog.json";

// `v` rounded down to a multiple of `step` (> 0), also below zero.
inline int64_t FloorTo(int64_t v, int64_t step) {
  int64_t q = v / step;
  if (v % step != 0 && v < 0) --q;
  return q * step;
}

inline int64_t NowMs(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

// The day a folder name stands for (its first millisecond), or -1.
inline int64_t DayOf(std::string_view name) { return disk::NumberWithSuffix(name, ""); }

// The batch start a pending file's name stands for, or -1.
inline int64_t PendingStart(std::string_view name) {
  return disk::NumberWithSuffix(name, ".jsonl");
}

// True for a dataset key that names one folder inside the base folder: not
// empty, not "." or "..", without "/" or NUL. Keys come from the program;
// a catalogue edited or damaged on disk may hold others, which must never
// lead the store to files outside its folder.
inline bool IsDatasetName(std::string_view key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

// True for the catalogue's own files in the base folder.
inline bool IsCatalogFile(std::string_view name) {
  return name == kCatalogFile || name == "catalog.json.tmp" || name == "catalog.json.corrupt";
}

}  // namespace qel::qelstore::layout
