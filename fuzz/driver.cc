// A small coverage-guided fuzzing driver for compilers without libFuzzer
// (g++): it runs LLVMFuzzerTestOneInput over the seed files, then over
// mutations of its corpus, keeping every input that reaches new code.
// Coverage comes from -fsanitize-coverage=trace-pc on the code under test:
// each basic block reports its address, hashed with the previous one into a
// table of edge hit counts.
//
//   gob_decode_fuzz [-max_total_time=S] [-runs=N] [-seed=N] [-corpus_out=DIR] SEEDS...
//
// SEEDS are files or folders. A crash is left in "crash-<hash>" by the
// sanitizer's death callback. The last line reads "N runs, M corpus, K edges".
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMapSize = 1 << 16;
uint8_t g_hits[kMapSize];
uintptr_t g_prev = 0;
const std::vector<uint8_t>* g_current = nullptr;

}  // namespace

// Undefined behaviour ends the run with abort(), so the handler above sees it.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  size_t edge = (pc ^ g_prev) & (kMapSize - 1);
  if (g_hits[edge] != 255) ++g_hits[edge];
  g_prev = pc >> 1;
}

namespace {

// Hit counts fold into buckets (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+).
uint8_t Bucket(uint8_t n) {
  if (n == 0) return 0;
  if (n <= 3) return static_cast<uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

std::vector<uint8_t> g_seen(kMapSize);

// Runs one input; true when it reached an edge or a count bucket not seen before.
bool Run(const std::vector<uint8_t>& input) {
  std::memset(g_hits, 0, sizeof g_hits);
  g_prev = 0;
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; ++i) {
    uint8_t b = Bucket(g_hits[i]);
    if ((b & ~g_seen[i]) != 0) {
      g_seen[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

// Leaves the input being run in "crash-<hash>". Called while dying (from the
// sanitizer's death callback or a signal handler), so only plain system calls.
void SaveCrash() {
  if (g_current == nullptr) return;
  uint64_t h = 1469598103934665603ULL;
  for (uint8_t b : *g_current) h = (h ^ b) * 1099511628211ULL;
  char name[] = "crash-0000000000000000";
  for (int i = 0; i < 16; ++i) name[6 + i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ssize_t unused = write(fd, g_current->data(), g_current->size());
  (void)unused;
  close(fd);
  static const char kNote[] = "input saved to crash-<hash>\n";
  unused = write(2, kNote, sizeof kNote - 1);
}

// Failed checks trap and undefined behaviour aborts; memory faults are left
// to the address sanitizer, whose death callback saves the input.
void OnFatalSignal(int sig) {
  SaveCrash();
  signal(sig, SIG_DFL);
  raise(sig);
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  std::vector<uint8_t> Mutate(std::vector<uint8_t> in, const std::vector<uint8_t>& other) {
    static const uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0x81, 0xFE, 0xFF,
                                           0xF8, 0xF7, 0x10, 0x20, 0x40, 0x03, 0x0C, 0x0A};
    size_t rounds = 1 + Below(6);
    for (size_t r = 0; r < rounds; ++r) {
      switch (Below(9)) {
        case 0:
          if (!in.empty()) in[Below(in.size())] ^= static_cast<uint8_t>(1u << Below(8));
          break;
        case 1:
          if (!in.empty()) in[Below(in.size())] = kInteresting[Below(sizeof kInteresting)];
          break;
        case 2:
          if (!in.empty()) in[Below(in.size())] = static_cast<uint8_t>(Below(256));
          break;
        case 3:
          in.insert(in.begin() + static_cast<ptrdiff_t>(Below(in.size() + 1)),
                    kInteresting[Below(sizeof kInteresting)]);
          break;
        case 4:
          if (!in.empty()) {
            size_t at = Below(in.size());
            size_t n = 1 + Below(std::min<size_t>(8, in.size() - at));
            in.erase(in.begin() + static_cast<ptrdiff_t>(at),
                     in.begin() + static_cast<ptrdiff_t>(at + n));
          }
          break;
        case 5:  // duplicate a run
          if (!in.empty() && in.size() < 4096) {
            size_t at = Below(in.size());
            size_t n = 1 + Below(std::min<size_t>(32, in.size() - at));
            std::vector<uint8_t> run(in.begin() + static_cast<ptrdiff_t>(at),
                                     in.begin() + static_cast<ptrdiff_t>(at + n));
            in.insert(in.begin() + static_cast<ptrdiff_t>(Below(in.size() + 1)), run.begin(),
                      run.end());
          }
          break;
        case 6:  // splice with another corpus entry
          if (!other.empty()) {
            size_t cut = Below(in.size() + 1);
            size_t from = Below(other.size());
            in.resize(cut);
            in.insert(in.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
          }
          break;
        case 7:  // truncate
          if (!in.empty()) in.resize(Below(in.size()));
          break;
        case 8:  // a multi-byte count somewhere
          if (!in.empty()) {
            size_t at = Below(in.size());
            uint8_t n = static_cast<uint8_t>(1 + Below(8));
            in[at] = static_cast<uint8_t>(-n);
            for (uint8_t i = 0; i < n && at + 1 + i < in.size(); ++i) {
              in[at + 1 + i] = static_cast<uint8_t>(Below(256));
            }
          }
          break;
      }
    }
    return in;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 60;
  uint64_t max_runs = 0;
  uint64_t seed = 1;
  std::string corpus_out;
  std::vector<std::filesystem::path> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) {
      max_seconds = std::stod(a.substr(16));
    } else if (a.rfind("-runs=", 0) == 0) {
      max_runs = std::stoull(a.substr(6));
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::stoull(a.substr(6));
    } else if (a.rfind("-corpus_out=", 0) == 0) {
      corpus_out = a.substr(12);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    } else {
      seeds.emplace_back(a);
    }
  }
  __sanitizer_set_death_callback(SaveCrash);
  for (int sig : {SIGABRT, SIGILL, SIGFPE, SIGTRAP}) signal(sig, OnFatalSignal);

  std::vector<std::vector<uint8_t>> corpus;
  for (const auto& s : seeds) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(s)) {
      for (const auto& e : std::filesystem::directory_iterator(s)) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(s);
    }
    for (const auto& f : files) corpus.push_back(ReadFile(f));
  }
  if (corpus.empty()) corpus.emplace_back();
  uint64_t runs = 0;
  std::vector<std::vector<uint8_t>> kept;
  for (const auto& c : corpus) {
    ++runs;
    if (Run(c)) kept.push_back(c);
  }
  if (kept.empty()) kept.push_back(corpus.front());

  Mutator m(seed);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double next_report = 10;
  auto edges = [] {
    return std::count_if(g_seen.begin(), g_seen.end(), [](uint8_t b) { return b != 0; });
  };
  while ((max_runs == 0 || runs < max_runs) && elapsed() < max_seconds) {
    const auto& base = kept[m.Below(kept.size())];
    const auto& other = kept[m.Below(kept.size())];
    auto input = m.Mutate(base, other);
    ++runs;
    if (Run(input)) {
      kept.push_back(std::move(input));
      if (!corpus_out.empty()) {
        std::filesystem::create_directories(corpus_out);
        std::ofstream(std::filesystem::path(corpus_out) / ("c" + std::to_string(kept.size())),
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(kept.back().data()),
                   static_cast<std::streamsize>(kept.back().size()));
      }
    }
    if (elapsed() >= next_report) {
      std::fprintf(stderr, "#%llu %.0fs corpus %zu edges %td\n",
                   static_cast<unsigned long long>(runs), elapsed(), kept.size(), edges());
      next_report += 10;
    }
  }
  std::printf("%llu runs in %.1f s, %zu corpus, %td edges, no crash\n",
              static_cast<unsigned long long>(runs), elapsed(), kept.size(), edges());
  return 0;
}
