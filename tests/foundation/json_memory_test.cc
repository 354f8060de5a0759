// Memory that json::Parse keeps per element of outside input, counted by a
// global operator new of this program (the sizes asked for, so the figures do
// not depend on the allocator). bench/json_value_memory_bench.cc measures the
// same in more shapes, with the allocator's own rounding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "foundation/json/parse.h"

namespace {

std::atomic<int64_t> g_live{0};

// Each block carries its size in front, so that delete can count it.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t size) {
  auto* p = static_cast<char*>(std::malloc(size + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = size;
  g_live += static_cast<int64_t>(size);
  return p + kHeader;
}

void Release(void* block) {
  if (block == nullptr) return;
  char* p = static_cast<char*>(block) - kHeader;
  g_live -= static_cast<int64_t>(*reinterpret_cast<size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace qel::json {
namespace {

constexpr int kElements = 10'000;

// Bytes the parsed value of an array of kElements copies of `element` holds,
// per element.
double RetainedPerElement(std::string_view element) {
  std::string text = "[";
  for (int i = 0; i < kElements; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  text += ']';
  const int64_t before = g_live.load();
  auto value = Parse(text);
  EXPECT_TRUE(value.has_value());
  return static_cast<double>(g_live.load() - before) / kElements;
}

TEST(ParseMemoryTest, ElementsCostOneValueEach) {
  // A Value is 40 bytes; empty objects and arrays and plain numbers and short
  // texts need nothing more, and an array keeps no growth slack (a 100 MB
  // array of "{}" once took 56 times its size).
  for (const char* element : {"{}", "[]", "7", "0.25", "\"ab\"", "null"}) {
    EXPECT_LE(RetainedPerElement(element), 41) << element;
  }
  // An object member: its map node (key, value, links), the object's block
  // and its written order.
  EXPECT_LE(RetainedPerElement(R"({"a":1,"b":2})"), 40 + 72 + 2 * (40 + 40 + 32 + 8));
}

}  // namespace
}  // namespace qel::json
