/*
 * Turns one qlog JSON record into a trace event. ParseQlogRecord strips the leading separator,
 * parses the object and branches on the event name, while small helpers pull out single values.
 * The helpers fall back instead of failing, so a missing or mistyped field leaves a default or -1
 * and the event keeps its type.
 */
#include "net/quic/qlog.h"

#include <cmath>

#include "foundation/json/parse.h"

namespace qel::quic {

namespace {

// Doubles are cut towards zero, so 2.7 gives 2. The 9e18 bound lies just under 2^63, beyond which
// the conversion would be undefined.
int64_t IntOf(const Value* v, int64_t fallback) {
  if (v == nullptr) return fallback;
  if (v->IsInt()) return v->AsInt();
  if (v->IsUint()) return v->AsUint() > uint64_t(INT64_MAX) ? fallback : int64_t(v->AsUint());
  if (v->IsDouble()) {
    double d = v->AsDouble();
    return std::isfinite(d) && std::fabs(d) < 9e18 ? int64_t(d) : fallback;
  }
  return fallback;
}

std::string StringOf(const Value* v) { return v != nullptr && v->IsString() ? v->AsString() : ""; }

Frame FrameOf(const Value& f) {
  Frame out;
  out.type = StringOf(f.Find("frame_type"));
  if (out.type != "ack") return out;
  if (const Value* d = f.Find("ack_delay"); d != nullptr && d->IsNumber()) {
    double ms = d->NumberAsDouble();
    // Milliseconds become nanoseconds: 1.5 gives 1500000. The upper bound keeps the product at
    // 1e15, well inside int64_t.
    if (std::isfinite(ms) && ms > 0 && ms < 1e9) {
      out.ack_delay = std::chrono::nanoseconds(int64_t(ms * 1e6));
    }
  }
  if (const Value* ranges = f.Find("acked_ranges"); ranges != nullptr && ranges->IsArray()) {
    for (const Value& r : ranges->AsArray()) {
      if (!r.IsArray() || r.AsArray().empty() || r.AsArray().size() > 2) continue;
      const auto& a = r.AsArray();
      // [7] means 7 to 7 and [3, 5] means 3 to 5. A reversed or negative range is skipped and the
      // others are kept.
      AckRange range;
      range.smallest = IntOf(&a[0], -1);
      range.largest = a.size() == 2 ? IntOf(&a[1], -1) : range.smallest;
      if (range.smallest < 0 || range.largest < range.smallest) continue;
      out.acked_ranges.push_back(range);
    }
  }
  return out;
}

}  // namespace

Event ParseQlogRecord(std::string_view record) {
  Event e;
  // The JSON-SEQ separator is not JSON, so it must go before the parser sees the record.
  while (!record.empty() && (record.front() == '\x1e' || record.front() == ' ')) {
    record.remove_prefix(1);
  }
  auto parsed = json::Parse(record);
  if (!parsed || !parsed->IsObject()) return e;
  const std::string name = StringOf(parsed->Find("name"));
  const Value* data = parsed->Find("data");
  if (data == nullptr || !data->IsObject()) return e;
  if (name == "transport:packet_sent" || name == "transport:packet_received") {
    e.type = name == "transport:packet_sent" ? EventType::kPacketSent : EventType::kPacketReceived;
    if (const Value* h = data->Find("header"); h != nullptr && h->IsObject()) {
      e.packet_type = StringOf(h->Find("packet_type"));
      e.packet_number = IntOf(h->Find("packet_number"), -1);
    }
    if (const Value* fs = data->Find("frames"); fs != nullptr && fs->IsArray()) {
      for (const Value& f : fs->AsArray()) {
        if (f.IsObject()) e.frames.push_back(FrameOf(f));
      }
    }
  } else if (name == "recovery:packet_lost") {
    e.type = EventType::kPacketLost;
    if (const Value* h = data->Find("header"); h != nullptr && h->IsObject()) {
      e.packet_type = StringOf(h->Find("packet_type"));
      e.packet_number = IntOf(h->Find("packet_number"), -1);
    }
  } else if (name == "recovery:metrics_updated") {
    e.type = EventType::kMetricsUpdated;
    if (const Value* v = data->Find("latest_rtt"); v != nullptr && v->IsNumber()) {
      double ms = v->NumberAsDouble();
      // An unusable value leaves latest_rtt at its default, but the event is still
      // kMetricsUpdated.
      if (std::isfinite(ms) && ms > 0 && ms < 1e9) {
        e.latest_rtt = std::chrono::nanoseconds(int64_t(ms * 1e6));
      }
    }
  }
  return e;
}

}  // namespace qel::quic
