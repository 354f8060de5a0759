/*
 * Maps each record format to its name, file extension, empty data and the conversions it can
 * start. GetFormatter picks one of three shared stateless formatters, whose ConvertTo returns a
 * converter function or an empty one. Lines convert to all three layouts and so do columns, while
 * arrays convert only to themselves. Columns reach an array by way of lines, with two lazy stages
 * joined in a ChainStream. The converters take their input by reference, so whoever calls them
 * keeps it alive.
 */
#include "store/convert/format.h"

#include <memory>

#include "foundation/text/format.h"

namespace qel::convert {
namespace {

Expected<ReadCloserPtr> Unchanged(ReadCloser& input) { return NoCloser(input); }

class LinesFormatter final : public Formatter {
 public:
  Converter ConvertTo(FormatType target) const override {
    switch (target) {
      case FormatType::JSONLines: return Unchanged;
      case FormatType::JSONColumns: return LinesToColumns;
      case FormatType::JSONArray: return LinesToArray;
    }
    return nullptr;
  }
  std::string_view EmptyData() const override { return ""; }
  std::string_view Extension() const override { return ".jsonl"; }
};

// A two-stage chain; the first stage's output is kept inside the second's.
class ChainStream final : public ReadCloser {
 public:
  ChainStream(ReadCloserPtr first, ReadCloserPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Expected<size_t> Read(std::span<char> buf) override { return second_->Read(buf); }
  // Closes the reading stage before the one it reads from, and closes both even when the first
  // Close fails. The error of the second stage wins if both fail.
  Status Close() override {
    Status a = second_->Close();
    Status b = first_->Close();
    return a ? b : a;
  }

 private:
  ReadCloserPtr first_;   // destroyed after second_, which reads it
  ReadCloserPtr second_;
};

// The array stage holds a reference to the lines stage. Moving the owning pointers into
// ChainStream does not move the stage objects, so that reference stays good.
Expected<ReadCloserPtr> ColumnsToArray(ReadCloser& input) {
  auto lines = ColumnsToLines(input);
  if (!lines) return lines;
  auto array = LinesToArray(**lines);
  if (!array) return array;
  return ReadCloserPtr(std::make_unique<ChainStream>(std::move(*lines), std::move(*array)));
}

class ColumnsFormatter final : public Formatter {
 public:
  Converter ConvertTo(FormatType target) const override {
    switch (target) {
      case FormatType::JSONLines: return ColumnsToLines;
      case FormatType::JSONColumns: return Unchanged;
      case FormatType::JSONArray: return ColumnsToArray;
    }
    return nullptr;
  }
  std::string_view EmptyData() const override { return "{}"; }
  std::string_view Extension() const override { return ".cjson"; }
};

class ArrayFormatter final : public Formatter {
 public:
  Converter ConvertTo(FormatType target) const override {
    if (target == FormatType::JSONArray) return Unchanged;
    // Becomes an empty std::function; calling it would throw, so the caller must test it first.
    return nullptr;
  }
  std::string_view EmptyData() const override { return "[]"; }
  std::string_view Extension() const override { return ".json"; }
};

}  // namespace

std::string String(FormatType type) {
  switch (type) {
    case FormatType::JSONLines: return "JSONLines";
    case FormatType::JSONColumns: return "JSONColumns";
    case FormatType::JSONArray: return "JSONArray";
  }
  return text::Sprintf("FormatType(%d)", static_cast<int>(type));
}

std::string Format::Extension() const {
  const Formatter* f = GetFormatter(Type);
  // Returns before the suffix is added, so an unknown type gives "" even when Compressed is set,
  // not a bare ".gz".
  if (f == nullptr) return "";
  std::string ext(f->Extension());
  if (Compressed) ext += ".gz";
  return ext;
}

const Formatter* GetFormatter(FormatType type) {
  // Function-local statics are built once, even with several threads calling, and last until the
  // program ends, so callers may keep the pointers and must not delete them.
  static const LinesFormatter kLines;
  static const ColumnsFormatter kColumns;
  static const ArrayFormatter kArray;
  switch (type) {
    case FormatType::JSONLines: return &kLines;
    case FormatType::JSONColumns: return &kColumns;
    case FormatType::JSONArray: return &kArray;
  }
  return nullptr;
}

}  // namespace qel::convert
