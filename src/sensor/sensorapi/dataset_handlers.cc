// The dataset, discrete and catalogue routes, and the incremental read.
#include <charconv>
#include <string>
#include <string_view>

#include "foundation/json/input_limits.h"
#include "foundation/log/log.h"
#include "sensor/sensorapi/auth.h"
#include "sensor/sensorapi/handlers.h"
#include "sensor/sensorapi/answers.h"
#include "sensor/sensorapi/query.h"

namespace qel::sensorapi {
namespace {

// "key.ext.more" -> {"key", "ext"}; further pieces are ignored.
std::pair<std::string, std::string> SplitDatasetSegment(std::string_view segment) {
  size_t dot = segment.find('.');
  if (dot == std::string_view::npos) return {std::string(segment), ""};
  std::string_view rest = segment.substr(dot + 1);
  // Without a second dot the inner find returns npos, which substr clamps to the rest of the text,
  // so "a.json" and "a.json.x" both give "json".
  return {std::string(segment.substr(0, dot)), std::string(rest.substr(0, rest.find('.')))};
}

struct OutputForm {
  convert::FormatType type;
  std::string_view content_type;
};

// The empty result lets the range route refuse an extension before it opens a stream.
std::optional<OutputForm> FormOf(std::string_view extension) {
  if (extension == "json") return OutputForm{convert::FormatType::JSONArray, "application/json"};
  if (extension == "jsonl" || extension == "ndjson") {
    return OutputForm{convert::FormatType::JSONLines, "application/x-ndjson"};
  }
  return std::nullopt;
}

// A base-10 signed 64-bit count of Unix milliseconds (an optional sign, as
// strconv.ParseInt takes it); absent for anything else.
std::optional<qeltime::Time> ParseUnixMillis(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one leading plus is dropped first: "+1500" is
  // read as 1500.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The end check refuses trailing characters, as in "12x", which from_chars would otherwise
  // accept as 12. A number beyond 64 bits fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return qeltime::Time::FromUnixMilli(ms);
}

// Rounds down to a multiple of step, also below zero, where C++ division truncates towards zero.
// With step 1000, 2500 gives 2000; -1 has quotient 0, which is lowered to -1 and gives -1000. The
// step must be positive.
int64_t FloorTo(int64_t v, int64_t step) {
  int64_t q = v / step;
  if (v % step != 0 && v < 0) --q;
  return q * step;
}

// Records as JSON lines: each record's object and "\n"; none give an empty
// body.
void WriteJSONL(Response& w, const std::vector<datasets::RecordPtr>& records) {
  std::string body;
  for (const auto& r : records) {
    if (!r->AppendEncoded(body)) continue;  // a NaN: the record is left out
    body.push_back('\n');
  }
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  if (!body.empty()) (void)w.Write(body);
}

void WriteJSONArray(Response& w, const std::vector<datasets::RecordPtr>& records) {
  std::string body = "[";
  for (const auto& r : records) {
    // The mark is taken before the comma, so a record that can't be encoded takes its separator
    // and any partial text away with it. Dropping the second of three records still gives "[a,c]".
    const size_t mark = body.size();
    if (body.size() > 1) body.push_back(',');
    if (!r->AppendEncoded(body)) body.resize(mark);
  }
  body.push_back(']');
  WriteJsonText(w, body);
}

}  // namespace

// Reads the cursor, asks the store for what was created after it, and moves the cursor before the
// caller has written anything. The cursor therefore follows what was handed out by this method,
// not what reached the client.
Expected<std::vector<datasets::RecordPtr>> Handlers::GetDatasetRecords(const std::string& dataset,
                                                                       const std::string& client_key,
                                                                       bool anonymize) {
  const qeltime::Time cursor = dataset_state_.MaxCreationTS(dataset, client_key);
  auto records = Core().Store()->RecordsCreatedAfter(dataset, cursor);
  if (!records) return Unexpected(records.error());
  // back() needs a non-empty vector; when there is nothing new the cursor keeps its value, though
  // the lookup above has already stamped an existing entry.
  if (!records->empty()) {
    // The records come oldest first, so the last one carries the time the next read must start
    // after.
    dataset_state_.UpdateMaxCreationTS(dataset, client_key,
                                       records->back()->Metadata().CreationTS);
  }
  if (!anonymize) return records;
  // Masking builds a second list, since the record pointers returned by the store may be shared;
  // the cursor has already been taken from the originals.
  std::vector<datasets::RecordPtr> masked;
  masked.reserve(records->size());
  for (const auto& r : *records) masked.push_back(r->Anonymize());
  return masked;
}

void Handlers::HandleDatasets(Request& r, Response& w) {
  auto [key, extension] = SplitDatasetSegment(r.PathValue("dataset"));
  const std::string id = FirstQueryValue(r.Query(), "id").value_or("");
  if (id.empty()) {
    WriteError(w, 400, "'id' query parameter is required");
    return;
  }
  // The source is part of the key, so two sources that choose the same id don't advance each
  // other's cursor.
  const std::string client_key = GetSourceQelID(r) + ":" + id;
  bool anonymize = false;
  // The configured list and the masking apply to the local API only; other requests go straight to
  // the store and get the records as they are.
  if (r.local_api) {
    // Held in this scope because listed points into it. Without a configuration it stays empty,
    // and each dataset is then answered as not found.
    std::optional<config::Datasets> cfg;
    if (const auto& config = Core().Config()) cfg = config->Datasets();
    const auto* listed = cfg ? &cfg->API.Datasets : nullptr;
    if (listed == nullptr || std::find(listed->begin(), listed->end(), key) == listed->end()) {
      // The text has the same form as the store's own error for an unknown dataset, so a caller
      // can't tell an unlisted dataset from one that doesn't exist.
      WriteError(w, 404, "dataset not found: " + key);
      return;
    }
    anonymize = !cfg->API.Identifiable;
  }
  auto records = GetDatasetRecords(key, client_key, anonymize);
  if (!records) {
    WriteError(w, 404, records.error().Message());
    return;
  }
  if (extension == "json") {
    WriteJSONArray(w, *records);
  } else if (extension == "jsonl" || extension == "ndjson") {
    WriteJSONL(w, *records);
  } else {
    WriteError(w, 400, "extension is unsupported");
  }
}

void Handlers::HandleDatasetsRange(Request& r, Response& w) {
  auto [key, extension] = SplitDatasetSegment(r.PathValue("dataset"));
  const bool gzip = r.header.Get("Accept-Encoding").find("gzip") != std::string::npos;
  auto form = FormOf(extension);
  if (!form) {
    WriteError(w, 400, "extension is unsupported");
    return;
  }
  // A missing or empty parameter leaves its time at zero, which is no error; the zero end is
  // tested again below when the cache header is chosen.
  qeltime::Time start;
  qeltime::Time end;
  if (auto text = FirstQueryValue(r.Query(), "start"); text && !text->empty()) {
    auto t = ParseUnixMillis(*text);
    if (!t) {
      WriteError(w, 400, "invalid start timestamp");
      return;
    }
    start = *t;
  }
  if (auto text = FirstQueryValue(r.Query(), "end"); text && !text->empty()) {
    auto t = ParseUnixMillis(*text);
    if (!t) {
      WriteError(w, 400, "invalid end timestamp");
      return;
    }
    end = *t;
  }
  const auto& store = Core().Store();
  // The stream is opened before any header is set, so a failure here can still be answered with a
  // clean 404 and a JSON body.
  auto stream = store->StreamRecords(key, start, end, convert::Format{form->type, gzip});
  if (!stream) {
    WriteError(w, 404, stream.error().Message());
    return;
  }
  w.header().Set("Content-Type", form->content_type);
  if (gzip) w.header().Set("Content-Encoding", "gzip");
  // Only whole windows before the open one can no longer change: a range
  // that reaches into the open window is fresh data, not for caching.
  const int64_t window = store->Catalog().Dataset(key).first.BatchSizeMS;
  // A dataset without a positive window gets no cache header; the test also keeps FloorTo from
  // dividing by zero.
  if (window > 0) {
    const int64_t start_ms = start.UnixMilli();
    // The store serves the windows that start before end_ms (start plus one
    // window without an end).
    const int64_t end_ms = end.IsZero() ? start_ms + window : end.UnixMilli();
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deps_.clock.Now().time_since_epoch())
                               .count();
    // FloorTo gives the start of the open window. With a window of 60000 and now at 150000 that is
    // 120000: a range ending at 120000 may be cached, one ending at 120001 may not. A start of
    // 60000 without an end counts as ending at 120000 and may be cached too.
    if (end_ms <= FloorTo(now_ms, window)) {
      w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
    }
  }
  // From here on the status is fixed, so a later failure can only be logged and end the copy.
  w.WriteHeader(200);
  // One reused 32 KiB buffer keeps memory use independent of the length of the range.
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = (*stream)->Read(buf);
    // Read and write failures meet in this one status and share the exit below; a read of zero
    // bytes is the normal end.
    Status st = Ok();
    if (!n) {
      st = Unexpected(n.error());
    } else if (*n == 0) {
      break;
    } else {
      st = w.Write(std::string_view(buf.data(), *n));
    }
    if (!st) {
      log::Error("error streaming segment data", {{"error", st.error()}, {"dataset", key}});
      break;
    }
  }
  (void)(*stream)->Close();
}

void Handlers::HandleDatasetsCatalog(Request&, Response& w) {
  WriteJsonText(w, Core().Store()->Catalog().MarshalJSON());
}

void Handlers::HandleDiscrete(Request& r, Response& w) {
  std::vector<std::string> keys = QueryValues(r.Query(), "key");
  if (keys.empty()) {
    WriteError(w, 400, "at least one key is required");
    return;
  }
  auto values = Core().Store()->Discrete(keys);
  if (!values) {
    WriteError(w, 500, values.error().Message());
    return;
  }
  // The array is built in memory first, so an encoding error halfway can still become a 500.
  std::string body = "[";
  for (const auto& v : *values) {
    // Keys without a value are left out, so the answer may be shorter than the list of keys and
    // can't be matched to it by position.
    if (!v.Value) continue;
    auto text = v.MarshalJSON();
    if (!text) {
      WriteError(w, 500, text.error().Message());
      return;
    }
    if (body.size() > 1) body.push_back(',');
    body += *text;
  }
  body.push_back(']');
  WriteJsonText(w, body);
}

void Handlers::HandlePostDiscrete(Request& r, Response& w) {
  auto body = r.ReadAll(json::kMaxApiBodyBytes);
  if (!body) {
    WriteError(w, 400, body.error().Message());
    return;
  }
  auto reader = convert::StringReader(std::move(*body));
  if (auto st = Core().Store()->SetDiscreteFromExternal(r.PathValue("key"), *reader); !st) {
    // The status depends on the wording of the store's error: a message starting with "failed" is
    // a server fault (500), another one is bad input (400). Rewording those messages changes what
    // callers see.
    const std::string& message = st.error().Message();
    WriteError(w, message.starts_with("failed") ? 500 : 400, message);
    return;
  }
  WriteJsonText(w, "null");
}

}  // namespace qel::sensorapi
