// The process allocator with its cap off (every program but the typesetting
// worker) against the C library's malloc and free doing the same work: one
// block at a time, a batch of blocks freed out of order, the same batch from
// 8 threads at once, and a map of strings built and torn down (the
// containers' own allocations through operator new, or through an allocator
// that calls malloc). Sizes follow one fixed table, mostly small, a few
// large, as a program's allocations go.
//
// The aim: ours at most 1.02x malloc. Run with
//   --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// so the pairs alternate, and compare the medians.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "velmo_core/memory.hpp"

namespace {

// 64 sizes from 8 bytes to 64 KiB, mostly under 256.
constexpr std::array<std::size_t, 64> kSizes = [] {
  std::array<std::size_t, 64> out{};
  std::uint32_t x = 2463534242u;
  for (auto& s : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::uint32_t pick = x % 100;
    s = pick < 70 ? 8 + x % 248 : pick < 95 ? 256 + x % 3840 : 4096 + x % 61440;
  }
  return out;
}();

struct Ours {
  static void* get(std::size_t n) { return ::operator new(n); }
  static void put(void* p) { ::operator delete(p); }
};
struct Malloc {
  static void* get(std::size_t n) { return std::malloc(n); }
  static void put(void* p) { std::free(p); }
};

template <class A>
void one_at_a_time(benchmark::State& state) {
  for (auto _ : state) {
    for (std::size_t n : kSizes) {
      void* p = A::get(n);
      benchmark::DoNotOptimize(p);
      A::put(p);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSizes.size()));
}

// 1,024 blocks held at once, freed odd ones first.
template <class A>
void batch(benchmark::State& state) {
  std::array<void*, 1024> held{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = A::get(kSizes[i % kSizes.size()]);
    benchmark::ClobberMemory();
    for (std::size_t i = 1; i < held.size(); i += 2) A::put(held[i]);
    for (std::size_t i = 0; i < held.size(); i += 2) A::put(held[i]);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(held.size()));
}

template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const MallocAllocator<U>&) const {
    return true;
  }
};

template <template <class> class Alloc>
void map_of_strings(benchmark::State& state) {
  using Text = std::basic_string<char, std::char_traits<char>, Alloc<char>>;
  using Map = std::map<int, Text, std::less<int>, Alloc<std::pair<const int, Text>>>;
  for (auto _ : state) {
    Map m;
    for (int i = 0; i < 2000; ++i) {
      m.emplace(i * 7919 % 2003, Text(16 + static_cast<std::size_t>(i % 64), 'x'));
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}

}  // namespace

BENCHMARK(one_at_a_time<Ours>)->Name("ours/one_at_a_time");
BENCHMARK(one_at_a_time<Malloc>)->Name("malloc/one_at_a_time");
BENCHMARK(batch<Ours>)->Name("ours/batch_1024");
BENCHMARK(batch<Malloc>)->Name("malloc/batch_1024");
BENCHMARK(batch<Ours>)->Name("ours/batch_1024")->Threads(8)->UseRealTime();
BENCHMARK(batch<Malloc>)->Name("malloc/batch_1024")->Threads(8)->UseRealTime();
BENCHMARK(map_of_strings<std::allocator>)->Name("ours/map_of_strings");
BENCHMARK(map_of_strings<MallocAllocator>)->Name("malloc/map_of_strings");

int main(int argc, char** argv) {
  // Only the typesetting worker counts; everyone else runs this way.
  if (velmo_core::memory::LIMITED.load()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
