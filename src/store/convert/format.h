// Record formats: JSON lines, columnar JSON and JSON arrays, each optionally
// gzip-compressed, with the file extensions that name stored batches.
//
// JSON lines: one object per line, each ended by "\n"; empty lines are
// skipped when read. JSON array: "[", the objects separated by ",", "]", no
// white space and no final newline. Columnar JSON: one object mapping each
// record key to the array of that key's values, one slot per record in
// record order, null where a record lacks the key; members sorted by key,
// followed by "\n". {"a":1} and {"a":2,"b":"x"} give
// {"a":[1,2],"b":[null,"x"]}.
//
// Everything here is immutable; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "store/convert/stream.h"

namespace qel::convert {

enum class FormatType : int {
  JSONLines = 0,
  JSONColumns = 1,
  JSONArray = 2,
};

// "JSONLines", "JSONColumns", "JSONArray", else "FormatType(%d)".
std::string String(FormatType type);

struct Format {
  FormatType Type = FormatType::JSONLines;
  bool Compressed = false;

  // The type's extension, then ".gz" when compressed (".jsonl.gz"); empty
  // for a type without a formatter.
  std::string Extension() const;

  friend bool operator==(const Format&, const Format&) = default;
};

// Turns one stream into another. The input is never closed by the result;
// the caller keeps it alive while the result is read.
using Converter = std::function<Expected<ReadCloserPtr>(ReadCloser& input)>;

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The conversion to `target`, or an empty function when that direction is
  // not supported.
  virtual Converter ConvertTo(FormatType target) const = 0;
  // What an empty record set looks like: "", "{}" or "[]".
  virtual std::string_view EmptyData() const = 0;
  // ".jsonl", ".cjson" or ".json".
  virtual std::string_view Extension() const = 0;
};

// The formatter of `type`, or null.
const Formatter* GetFormatter(FormatType type);

// The converters (converters.cc), exposed for the formatters and tests.
Expected<ReadCloserPtr> LinesToArray(ReadCloser& input);
Expected<ReadCloserPtr> LinesToColumns(ReadCloser& input);
Expected<ReadCloserPtr> ColumnsToLines(ReadCloser& input);

}  // namespace qel::convert
