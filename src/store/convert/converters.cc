// The three conversions between layouts. Each is a lazy stage: it reads its
// input only as its own output is read.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/json/parse.h"
#include "foundation/json/writer.h"
#include "foundation/text/format.h"
#include "store/convert/format.h"
#include "store/convert/generic_json.h"
#include "store/convert/line_scanner.h"

namespace qel::convert {
namespace {

using internal::LineScanner;

constexpr size_t kWriteBuffer = 4096;

// JSON lines to a JSON array: the lines are copied as they are, unchecked.
class LinesToArrayStage final : public BufferedStage {
 public:
  // The scanner keeps the reference, so the input must outlive the stage.
  explicit LinesToArrayStage(ReadCloser& input) : scanner_(input) {}

 protected:
  // A line is appended whole and the size is tested only before the next one, so one call can pass
  // kWriteBuffer by a line. The opening bracket and the separators depend on members rather than
  // locals because one array is spread over many calls.
  Status Fill() override {
    if (!started_) {
      out_ += '[';
      started_ = true;
    }
    while (out_.size() < kWriteBuffer) {
      std::string_view line;
      auto more = scanner_.Next(line);
      if (!more) return Unexpected(text::Errorf("failed to scan json lines: %w", more.error()));
      if (!*more) {
        // With no lines at all this gives "[]", since the opening bracket was written by the same
        // or an earlier call.
        out_ += ']';
        done_ = true;
        return Ok();
      }
      // Skipped before the comma is written; otherwise a blank line would leave ",," in the array.
      if (line.empty()) continue;
      if (!first_) out_ += ',';
      first_ = false;
      out_.append(line);
    }
    return Ok();
  }

 private:
  LineScanner scanner_;
  bool started_ = false;
  bool first_ = true;
};

// Lets index_ be searched with a string_view without building a std::string for each member of
// each record. It works because equal string and string_view contents hash alike, and it needs the
// transparent std::equal_to<> beside it.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// JSON lines to one columnar object. The records are decoded one at a time;
// only the columns (each value already re-encoded) are kept.
class LinesToColumnsStage final : public BufferedStage {
 public:
  explicit LinesToColumnsStage(ReadCloser& input) : input_(input) {}

 protected:
  // The first call drains the whole input, because a later record can still add a key or a slot to
  // any column. It then falls through and writes the first column; later calls write one column
  // each. Without columns the output is "{}" and a newline.
  Status Fill() override {
    if (!read_) {
      if (Status s = ReadAllRecords(); !s) return s;
      read_ = true;
      // Sorts positions rather than the columns themselves, so the indexes held in index_ and
      // order_ keep their meaning and no column text is moved.
      std::sort(order_.begin(), order_.end(),
                [this](size_t a, size_t b) { return columns_[a].key < columns_[b].key; });
      out_ += '{';
    }
    if (next_ < order_.size()) {
      // One column per piece: the buffer never holds more than one.
      Column& c = columns_[order_[next_]];
      if (next_ > 0) out_ += ',';
      json::Writer::AppendString(out_, c.key);
      out_ += ":[";
      out_ += c.values;
      out_ += ']';
      // Swapping with an empty string gives the memory back, which clear() would not do, so the
      // kept text shrinks as the output advances.
      std::string().swap(c.values);
      ++next_;
      return Ok();
    }
    out_ += "}\n";
    done_ = true;
    return Ok();
  }

 private:
  struct Column {
    std::string key;
    std::string values;  // comma-separated
    size_t count = 0;    // records that have a slot so far
  };

  // After each record every column has exactly records_ slots. For {"a":1} then {"b":2}: the
  // second record creates b as "null" and extends it to "null,2", then a, still at one slot, is
  // padded to "1,null".
  Status ReadAllRecords() {
    LineScanner scanner(input_);
    std::vector<internal::Member> members;
    std::string values;
    Value holder;
    for (;;) {
      std::string_view line;
      auto more = scanner.Next(line);
      if (!more) return Unexpected(text::Errorf("failed to scan json lines: %w", more.error()));
      if (!*more) return Ok();
      // A blank line is no record and adds no slot. A line holding null is one: it has no members,
      // so each existing column gets a null.
      if (line.empty()) continue;
      if (Status s = internal::DecodeRecordLine(line, members, values, holder); !s) {
        return Unexpected(text::Errorf("failed to unmarshal record: %w", s.error()));
      }
      for (const internal::Member& m : members) {
        // The reference points into columns_ and is good only until the next ColumnFor call, which
        // may grow the vector.
        Column& c = ColumnFor(m.key);
        if (c.count > 0) c.values += ',';
        c.values.append(values, m.begin, m.end - m.begin);
        ++c.count;
      }
      ++records_;
      // A record names each key once and each of its keys has a column by now, so equal sizes mean
      // that no column was missed and the padding pass can be skipped.
      if (members.size() != columns_.size()) {
        for (Column& c : columns_) {
          if (c.count < records_) {
            if (c.count > 0) c.values += ',';
            c.values += "null";
            ++c.count;
          }
        }
      }
      // Frees the parsed record only now, because the keys in members may point into it until the
      // loop above has finished.
      holder = Value();
    }
  }

  // The column of `key`, made with a null slot for every earlier record.
  Column& ColumnFor(std::string_view key) {
    auto it = index_.find(key);
    if (it != index_.end()) return columns_[it->second];
    Column c;
    c.key = std::string(key);
    for (size_t i = 0; i < records_; ++i) {
      if (i > 0) c.values += ',';
      c.values += "null";
    }
    // The new column has caught up with the earlier records but not with the current one, whose
    // value the caller appends next.
    c.count = records_;
    columns_.push_back(std::move(c));
    order_.push_back(columns_.size() - 1);
    index_.emplace(columns_.back().key, columns_.size() - 1);
    return columns_.back();
  }

  ReadCloser& input_;
  bool read_ = false;
  size_t records_ = 0;
  std::vector<Column> columns_;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index_;
  std::vector<size_t> order_;
  size_t next_ = 0;
};

// A columnar object to JSON lines: the object is decoded whole, then one
// record is written per index.
class ColumnsToLinesStage final : public BufferedStage {
 public:
  explicit ColumnsToLinesStage(ReadCloser& input) : input_(input) {}

 protected:
  // Writes whole records until the buffer is full enough. {"a":[1,2],"b":[null,"x"]} becomes
  // {"a":1} and {"a":2,"b":"x"}.
  Status Fill() override {
    if (!decoded_) {
      if (Status s = Decode(); !s) return s;
      decoded_ = true;
    }
    while (index_ < length_ && out_.size() < kWriteBuffer) {
      out_ += '{';
      bool first = true;
      for (const auto& [key, column] : *columns_) {
        if (column.IsNull()) continue;
        // The index is in range because Decode has checked that all columns are length_ long.
        const Value& item = column.AsArray()[index_];
        // A null slot stands for a missing key, so a member that was an explicit null in the
        // original record does not come back.
        if (item.IsNull()) continue;
        if (!first) out_ += ',';
        first = false;
        json::Writer::AppendString(out_, key);
        out_ += ':';
        internal::AppendGeneric(out_, item);
      }
      out_ += "}\n";
      ++index_;
    }
    if (index_ >= length_) done_ = true;
    return Ok();
  }

 private:
  // Reads until the first value is complete, parses it, then checks the shape that Fill relies on:
  // each column an array or null, and all of one length.
  Status Decode() {
    auto fail = [](const Error& e) {
      return Unexpected(text::Errorf("failed to decode columnar JSON: %w", e));
    };
    // The first JSON value of the input; anything after it is ignored.
    std::string text;
    char buf[16384];
    size_t start = std::string::npos;
    size_t extent = std::string_view::npos;
    for (;;) {
      auto n = input_.Read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      text.append(buf, *n);
      if (start == std::string::npos) {
        start = text.find_first_not_of(" \t\r\n");
        // Only white space so far; start stays unset so that the next chunk is searched too.
        if (start == std::string::npos) continue;
      }
      extent = internal::ValueExtent(std::string_view(text).substr(start));
      if (extent != std::string_view::npos) break;
    }
    // The input was empty or all white space, which is an error here, unlike an object without
    // columns.
    if (start == std::string::npos) return fail(Error("EOF"));
    if (extent == std::string_view::npos) {
      // Cut short, or a bare scalar at the very end: the parser tells which.
      auto parsed = json::Parse(std::string_view(text).substr(start));
      if (parsed) {
        // For instance null without a final newline: no delimiter closed it, yet it is complete.
        extent = text.size() - start;
      } else if (parsed.error().Message() == "unexpected end of JSON input") {
        return fail(Error("unexpected EOF"));
      } else {
        return fail(parsed.error());
      }
    }
    auto parsed = json::Parse(std::string_view(text).substr(start, extent));
    if (!parsed) return fail(parsed.error());
    std::string().swap(text);
    root_ = std::move(*parsed);
    // A top-level null counts as no records: length_ stays 0, so Fill does not touch the null
    // columns_.
    if (root_.IsNull()) return Ok();
    if (!root_.IsObject()) {
      return fail(Error(std::string("json: cannot unmarshal ") + std::string(internal::KindName(root_)) +
                        " into Go value of type map[string][]interface {}"));
    }
    columns_ = &root_.AsObject();
    bool have_length = false;
    // Checked for all columns before any length is taken, so AsArray below is called only on
    // arrays and a wrong type is reported ahead of a wrong length.
    for (const auto& [key, column] : *columns_) {
      if (!column.IsNull() && !column.IsArray()) {
        return fail(Error(std::string("json: cannot unmarshal ") +
                          std::string(internal::KindName(column)) +
                          " into Go value of type []interface {}"));
      }
    }
    for (const auto& [key, column] : *columns_) {
      size_t len = column.IsNull() ? 0 : column.AsArray().size();
      // A flag is needed because 0 is a real length: in {"a":[],"b":[1]} the second column must
      // fail rather than set the length to 1.
      if (!have_length) {
        length_ = len;
        have_length = true;
      } else if (len != length_) {
        return Unexpected(text::Errorf("column %q has length %d, expected %d", key, len, length_));
      }
    }
    return Ok();
  }

  ReadCloser& input_;
  bool decoded_ = false;
  Value root_;
  // Points into root_, so root_ must not be reassigned while records are being written.
  const Value::Object* columns_ = nullptr;
  size_t length_ = 0;
  size_t index_ = 0;
};

}  // namespace

Expected<ReadCloserPtr> LinesToArray(ReadCloser& input) {
  return ReadCloserPtr(std::make_unique<LinesToArrayStage>(input));
}

Expected<ReadCloserPtr> LinesToColumns(ReadCloser& input) {
  return ReadCloserPtr(std::make_unique<LinesToColumnsStage>(input));
}

Expected<ReadCloserPtr> ColumnsToLines(ReadCloser& input) {
  return ReadCloserPtr(std::make_unique<ColumnsToLinesStage>(input));
}

}  // namespace qel::convert
