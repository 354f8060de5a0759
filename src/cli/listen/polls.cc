/*
 * Fetches the dashboard's data through an injected getter and decodes the JSON into messages.
 * GetResults makes one request and is all or nothing: a failure replaces the whole result with a
 * PollErrorMsg. GetDatasets makes one request per dataset, in turn, and keeps whatever succeeded.
 * Both share no mutable state here; the client id is made on first use and then only read.
 */
#include "cli/listen/polls.h"

#include <random>

#include "foundation/json/parse.h"
#include "foundation/json/encode.h"
#include "foundation/log/log.h"
#include "foundation/text/format.h"

namespace qel::listen {

const std::string& ListenClientID() {
  // Initialisation of a local static runs once even when threads race to it, so every caller gets
  // the same id.
  static const std::string id = [] {
    std::random_device rd;
    // Two draws fill the upper and lower 32 bits; the cast comes first because shifting a 32-bit
    // value by 32 is undefined.
    const uint64_t n = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return text::Sprintf("cli-listen-%x", n);
  }();
  return id;
}

std::string DiscretePath(const Layout& layout) {
  std::string query;
  for (const std::string& key : layout.DiscreteKeys()) {
    // The separator goes before every key but the first. A layout without keys leaves the path
    // ending in "?".
    if (!query.empty()) query += '&';
    query += "key=" + key;
  }
  return "/api/v3/discrete?" + query;
}

std::string DatasetPath(const std::string& name, const std::string& client_id) {
  return "/api/v2/datasets/" + name + ".json?id=" + client_id;
}

namespace {

// The undecoded JSON text of a parsed value.
std::string Raw(const Value& v) { return json::Marshal(v).value_or("null"); }

}  // namespace

Msg GetResults(const runtime::Context& ctx, const Getter& get, const Layout& layout) {
  auto response = get(ctx, DiscretePath(layout));
  if (!response) {
    log::Error("error making request", {{"error", response.error()}});
    return PollErrorMsg{response.error()};
  }
  if (response->status_code != 200) {
    log::Error("non-200 status code", {{"status", response->status_code}, {"body", response->body}});
    return PollErrorMsg{Error(text::Sprintf("error getting discrete results: status=%d body=%s",
                                            response->status_code, response->body))};
  }
  auto parsed = json::Parse(response->body);
  // A JSON null passes as an empty result; other non-array values become a decoding error, so they
  // share the logging and return below.
  if (parsed && !parsed->IsArray() && !parsed->IsNull()) {
    parsed = Unexpected(Error("json: cannot unmarshal " + std::string(parsed->IsObject() ? "object" : "value") +
                              " into Go value of type []listen.discreteItem"));
  }
  if (!parsed) {
    log::Error("error decoding discrete results", {{"error", parsed.error()}, {"body", response->body}});
    return PollErrorMsg{parsed.error()};
  }
  DiscreteMsg msg;
  if (parsed->IsNull()) return msg;
  for (const Value& item : parsed->AsArray()) {
    // One item that is not an object fails the whole poll, and the results collected so far are
    // discarded.
    if (!item.IsObject()) {
      Error err("json: cannot unmarshal value into Go value of type listen.discreteItem");
      log::Error("error decoding discrete results", {{"error", err}, {"body", response->body}});
      return PollErrorMsg{err};
    }
    const Value::Object& obj = item.AsObject();
    std::string key;
    // A missing or non-string key leaves the empty string as the key.
    if (auto k = obj.find("key"); k != obj.end() && k->second.IsString()) key = k->second.AsString();
    auto v = obj.find("value");
    // Values are stored as JSON text, so a string keeps its quotes and a missing value reads as
    // "null". When a key repeats, the last item wins.
    msg.results[key] = v == obj.end() ? std::string("null") : Raw(v->second);
  }
  return msg;
}

DatasetsMsg GetDatasets(const runtime::Context& ctx, const Getter& get, const std::string& client_id) {
  DatasetsMsg msg;
  for (const std::string& name : DashboardDatasetNames()) {
    // Checked before each request, so a cancelled poll stops early and returns the datasets
    // gathered until then.
    if (ctx.IsDone()) break;
    auto response = get(ctx, DatasetPath(name, client_id));
    if (!response) {
      log::Error("error making dataset request", {{"dataset", name}, {"error", response.error()}});
      continue;
    }
    if (response->status_code != 200) {
      log::Error("non-200 status code for dataset",
                 {{"dataset", name}, {"status", response->status_code}, {"body", response->body}});
      continue;
    }
    auto parsed = json::Parse(response->body);
    if (parsed && !parsed->IsArray() && !parsed->IsNull()) {
      parsed = Unexpected(Error("json: cannot unmarshal value into Go value of type []listen.datasetRecord"));
    }
    if (!parsed) {
      log::Error("error decoding dataset results",
                 {{"dataset", name}, {"error", parsed.error()}, {"body", response->body}});
      continue;
    }
    // Creating the entry before the null check matters: a null body yields a dataset with no
    // records, whereas a failed one has no entry at all.
    std::vector<DatasetRecord>& records = msg.records[name];
    if (parsed->IsNull()) continue;
    for (const Value& v : parsed->AsArray()) records.push_back({v});
  }
  return msg;
}

}  // namespace qel::listen
