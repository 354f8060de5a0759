// Helpers shared by the store tests: a scratch folder, sample records, a log
// capture and file reading.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/gzip/gzip.h"
#include "support/datasets/sample_record.h"
#include "foundation/log/log.h"
#include "store/qelstore/disk.h"

namespace qel::qelstore::testing {

// A fresh folder under the test temp folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelstore-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A per-second sample record at `ms` (Unix milliseconds).
inline datasets::RecordPtr Sample(int64_t ms, uint32_t latency_count = 1, int64_t interval_ms = 1000) {
  auto r = std::make_shared<datasets::testing::SampleRecord>();
  r->Meta.Timestamp = qeltime::Time::FromUnixMilli(ms);
  r->Meta.IntervalMs = interval_ms;
  r->Meta.Dataset = "sample";
  r->LatencyCount = latency_count;
  return r;
}

// Keeps every log record's level, message and attributes as text.
class LogCapture final : public log::Handler {
 public:
  LogCapture() : previous_(log::DefaultHandler()) {}
  ~LogCapture() override = default;
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    log::SetDefaultHandler(capture);
    return capture;
  }
  static void Uninstall(const std::shared_ptr<LogCapture>& capture) {
    log::SetDefaultHandler(capture->previous_);
  }
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& record) override {
    std::string line(record.message);
    for (const auto& attr : record.attrs) line += " " + attr.key + "=" + log::AttrValueText(attr.value);
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  // Forgets the lines kept so far.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The lines whose message starts with `message`.
  std::vector<std::string> With(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(message)) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<log::Handler> previous_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string ReadText(const std::string& path) {
  auto text = disk::ReadFile(path);
  return text ? *text : std::string("<missing>");
}

// Decompresses every gzip member of `data`, one after the other.
inline std::string Gunzip(const std::string& data) {
  auto text = gzip::Decompress(data, gzip::kNoLimit);
  return text ? *text : "<gunzip failed: " + text.error().Message() + ">";
}

// `text` as one gzip member.
inline std::string Gzip(const std::string& text) { return gzip::Compress(text); }

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace qel::qelstore::testing
