// Reading 1 MiB message bodies of the shapes that cost the reader most, with
// the peak of the memory it allocates for them printed beside the body's
// own size: a body's ignored values must cost nothing to keep, and what a
// message keeps must stay near the size of its text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "proto/msg.h"

namespace {

// Every allocation of the program is counted, with the size it asked for.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void note_allocation(size_t size) {
  const size_t now = live_bytes.fetch_add(size) + size;
  size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Counted by the usable size of each block. Not inlined, so that the
// compiler does not pair the library's deletes with the malloc inside.
__attribute__((noinline)) void* operator new(size_t size) {
  void* block = std::malloc(size);
  if (!block)
    throw std::bad_alloc();
  note_allocation(malloc_usable_size(block));
  return block;
}
__attribute__((noinline)) void operator delete(void* block) noexcept {
  if (!block)
    return;
  live_bytes.fetch_sub(malloc_usable_size(block));
  std::free(block);
}
__attribute__((noinline)) void operator delete(void* block, size_t) noexcept {
  operator delete(block);
}

namespace tarnwick_proto {
namespace {

constexpr size_t kBody = kMaxMsgBody;

// `head`, then `item` repeated and separated by commas while the body stays
// within the limit, then `tail`.
std::string body_of(const std::string& head, const std::string& item, const std::string& tail) {
  std::string body = head;
  bool first = true;
  while (body.size() + item.size() + 1 + tail.size() <= kBody) {
    if (!first)
      body += ',';
    body += item;
    first = false;
  }
  return body + tail;
}

std::string deep_array() {
  return std::string(kMaxNesting - 2, '[') + std::string(kMaxNesting - 2, ']');
}

void read_body(benchmark::State& state, const std::string& body, bool accepted) {
  const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(body.data()), body.size()};
  size_t peak = 0;
  for (auto _ : state) {
    const size_t before = live_bytes.load();
    peak_bytes.store(before);
    auto msg = read_msg(bytes);
    if (msg.has_value() != accepted) {
      state.SkipWithError(msg ? "accepted" : msg.error().c_str());
      return;
    }
    peak = std::max(peak, peak_bytes.load() - before);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(body.size());
}

// Ignored values: many small numbers, and arrays nested to the limit.
void BM_IgnoredSmallValues(benchmark::State& state) {
  read_body(state, body_of(R"({"t":"done","x":[)", "0", "]}"), true);
}
BENCHMARK(BM_IgnoredSmallValues)->Unit(benchmark::kMillisecond);

void BM_IgnoredDeepArrays(benchmark::State& state) {
  read_body(state, body_of(R"({"t":"done","x":[)", deep_array(), "]}"), true);
}
BENCHMARK(BM_IgnoredDeepArrays)->Unit(benchmark::kMillisecond);

void BM_IgnoredKeysBeforeTheTag(benchmark::State& state) {
  read_body(state, body_of(R"({"x":[)", R"({"blobs":[""],"a":0})", R"(],"t":"events","blobs":[]})"),
            true);
}
BENCHMARK(BM_IgnoredKeysBeforeTheTag)->Unit(benchmark::kMillisecond);

// Kept values: the message itself holds them.
void BM_ManyEmptyBlobs(benchmark::State& state) {
  read_body(state, body_of(R"({"t":"events","blobs":[)", R"("")", "]}"), true);
}
BENCHMARK(BM_ManyEmptyBlobs)->Unit(benchmark::kMillisecond);

void BM_BlobsOf1KiB(benchmark::State& state) {
  read_body(state, body_of(R"({"t":"events","blobs":[)", '"' + std::string(1364, 'A') + '"', "]}"),
            true);
}
BENCHMARK(BM_BlobsOf1KiB)->Unit(benchmark::kMillisecond);

void BM_ManyAuthors(benchmark::State& state) {
  std::string body = R"({"t":"hello","v":2,"profile":"p","time":{"unix_ms":1,"sig":""},"have":{)";
  for (size_t i = 0; body.size() + 16 < kBody; ++i)
    body += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  read_body(state, body + "}}", true);
}
BENCHMARK(BM_ManyAuthors)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_proto

BENCHMARK_MAIN();
