/*
 * Collects encoded records in one growing gzip stream and hands them out as payloads ready to
 * send. Write compresses each record into buf_; Flush closes the stream, adds the array brackets
 * if the format needs them and empties the queue. A payload that comes back is spliced in as
 * finished gzip members, and is decompressed only when its form no longer matches the format. This
 * works because concatenated members decompress to the concatenated text. The queue's operations
 * lock mu_, while PutBackLocked and resetBuf count on their caller holding it.
 */
#include "records/datasets/push/report_queue.h"

#include "foundation/gzip/gzip.h"
#include "foundation/log/log.h"

namespace qel::datasets {

const Error kErrReportQueueFull("report queue is full");

namespace {

// Decompressed payloads larger than this are refused (a damaged spool file
// must not exhaust memory).
constexpr size_t kMaxDecodedBytes = size_t{256} << 20;

// Every member of `payload` decompressed in sequence.
Expected<std::string> Gunzip(std::string_view payload) {
  if (payload.empty()) return std::string();
  return gzip::Decompress(payload, kMaxDecodedBytes);
}

// Both ends are compared as compressed bytes, so nothing is decompressed here. The size test keeps
// the two members from overlapping, which lets PutBackLocked cut both off.
bool IsFramedArray(std::string_view payload) {
  const std::string& open = GzipOpenBracket();
  const std::string& close = GzipCloseBracket();
  return payload.size() >= open.size() + close.size() && payload.starts_with(open) &&
         payload.ends_with(close);
}

}  // namespace

// Built on the first call and kept until the program ends; the language runs the initialiser of a
// local static once even when threads race to it.
const std::string& GzipOpenBracket() {
  static const std::string member = gzip::Compress("[");
  return member;
}
const std::string& GzipCloseBracket() {
  static const std::string member = gzip::Compress("]");
  return member;
}
const std::string& GzipComma() {
  static const std::string member = gzip::Compress(",");
  return member;
}

// The text [{"a":1},{"b":2}] with a line break after each object loses its brackets, then splits
// at the breaks into {"a":1} and ,{"b":2}, whose comma is dropped. Of each record only the outer
// braces are checked; its JSON is not parsed. An empty payload gives an empty list.
Expected<std::vector<std::string>> DecodePayload(std::string_view payload) {
  auto text = Gunzip(payload);
  if (!text) return Unexpected(text.error());
  std::string_view body = *text;
  const bool array = payload.starts_with(GzipOpenBracket());
  if (array) {
    // The length test comes first because front() and back() need a non-empty view and size() - 2
    // would wrap around for a shorter one.
    if (body.size() < 2 || body.front() != '[' || body.back() != ']')
      return Unexpected("payload: not one JSON array");
    body = body.substr(1, body.size() - 2);
  }
  std::vector<std::string> objects;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    if (nl == std::string_view::npos) return Unexpected("payload: record without line break");
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    if (array && !objects.empty()) {
      if (!line.starts_with(',')) return Unexpected("payload: records not separated by \",\"");
      line.remove_prefix(1);
    }
    if (line.empty() || line.front() != '{' || line.back() != '}')
      return Unexpected("payload: record is not a JSON object");
    objects.emplace_back(line);
  }
  return objects;
}

std::string EncodePayload(const std::vector<std::string>& objects, const Format& format) {
  std::string text;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (IsJSONArray(format) && i > 0) text += ',';
    text += objects[i];
    text += '\n';
  }
  if (!IsJSONArray(format)) return gzip::Compress(text);
  return GzipOpenBracket() + gzip::Compress(text) + GzipCloseBracket();
}

ReportQueue::ReportQueue(int64_t max_size, Format format)
    : max_size_(max_size), format_(std::move(format)), compressor_(-1, gzip::Footprint::kSmall) {}

ReportQueue::~ReportQueue() = default;

void ReportQueue::SetMaxSize(int64_t max_size) {
  std::lock_guard lock(mu_);
  max_size_ = max_size;
}

void ReportQueue::SetFormat(const Format& format) {
  std::lock_guard lock(mu_);
  // The store sets the format at every reconfiguration; keeping the entries
  // when it did not change keeps unsent records and a restored spool.
  if (format == format_) return;
  // Logged before resetBuf sets entry_count_ to zero.
  if (entry_count_ > 0) {
    log::Warn("format change detected, discarding existing queued data",
              {{"old_format", format_}, {"new_format", format}, {"entries_discarded", entry_count_}});
  }
  format_ = format;
  resetBuf();
}

Format ReportQueue::GetFormat() const {
  std::lock_guard lock(mu_);
  return format_;
}

Status ReportQueue::Write(const Record& record) {
  std::lock_guard lock(mu_);
  // Tested before the record is added, so the last one accepted may take buf_ past the limit: at a
  // maximum of 1000, a queue of 999 bytes still takes a record and one of 1000 refuses it.
  if (static_cast<int64_t>(buf_.size()) >= max_size_) return Unexpected(kErrReportQueueFull);
  // Encoded aside first: a record that fails leaves neither text nor
  // separator in the compressed stream.
  scratch_.clear();
  // The count includes entries put back, so the first record written after them gets its separator
  // too.
  if (IsJSONArray(format_) && entry_count_ > 0) scratch_ += ',';
  if (auto st = record.AppendEncoded(scratch_); !st) return st;
  scratch_ += '\n';
  compressor_.Write(scratch_, buf_);
  ++entry_count_;
  return Ok();
}

std::pair<std::string, int64_t> ReportQueue::Flush() {
  std::lock_guard lock(mu_);
  const int64_t n = entry_count_;
  // Completes the open gzip member, so that the closing bracket can follow as a member of its own.
  compressor_.Finish(buf_);
  std::string out;
  if (IsJSONArray(format_) && n > 0) {
    out.reserve(GzipOpenBracket().size() + buf_.size() + GzipCloseBracket().size());
    out += GzipOpenBracket();
    out += buf_;
    out += GzipCloseBracket();
  } else {
    out = std::move(buf_);
  }
  resetBuf();
  return {std::move(out), n};
}

void ReportQueue::Unflush(std::string payload, int64_t count) {
  std::lock_guard lock(mu_);
  // The payload is measured as it came, brackets included, and reaching the limit is enough: with
  // a maximum of 1000, 600 bytes held and 400 returning means a drop.
  if (static_cast<int64_t>(buf_.size() + payload.size()) >= max_size_) {
    log::Error("report buffer is full, dropping older data that failed to flush");
    return;
  }
  PutBackLocked(std::move(payload), count);
}

void ReportQueue::Restore(std::string payload, int64_t count) {
  std::lock_guard lock(mu_);
  PutBackLocked(std::move(payload), count);
}

void ReportQueue::PutBackLocked(std::string payload, int64_t count) {
  // A payload of the other form (the format changed while it was away, or a
  // spool written before a reconfiguration) is rewritten in the queue's form;
  // appended as it is it would break every later payload.
  bool framed = IsFramedArray(payload);
  if (framed != IsJSONArray(format_)) {
    auto objects = DecodePayload(payload);
    if (!objects) {
      log::Warn("dropping put-back payload of another format",
                {{"format", format_}, {"error", objects.error()}});
      return;
    }
    // The caller's count gives way to the number of records decoded, so entry_count_ matches what
    // is added to buf_.
    count = static_cast<int64_t>(objects->size());
    if (count == 0) return;
    payload = EncodePayload(*objects, format_);
    framed = IsJSONArray(format_);
  }
  std::string_view rest = payload;
  const bool prefix_comma = IsJSONArray(format_) && framed && entry_count_ > 0;
  if (IsJSONArray(format_) && framed) {
    // Flush puts brackets around the whole of buf_, so a pair left inside would end the array
    // early.
    rest.remove_prefix(GzipOpenBracket().size());
    rest.remove_suffix(GzipCloseBracket().size());
  }
  // The open member must end before other members are appended, or their bytes would land in the
  // middle of its data.
  compressor_.Finish(buf_);
  if (prefix_comma) buf_ += GzipComma();
  buf_ += rest;
  entry_count_ += count;
}

int64_t ReportQueue::EntryCount() const {
  std::lock_guard lock(mu_);
  return entry_count_;
}

int64_t ReportQueue::CompressedSize() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(buf_.size());
}

void ReportQueue::resetBuf() {
  buf_.clear();
  compressor_.Reset();
  entry_count_ = 0;
}

}  // namespace qel::datasets
