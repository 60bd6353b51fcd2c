// Each carved block is preceded by the address of its slab, so that any
// thread finds the slab to count down. A slab's count holds one for each
// live block and one for its thread while the thread still carves from it;
// the owner adds (relaxed: it holds the slab already), everyone subtracts
// with acquire-release, so that whatever was written in the slab is done
// before the last one frees it.

#include "velmo_core/logs/chars.hpp"

#include <atomic>
#include <new>

namespace velmo_core::logs::detail {

namespace {

constexpr std::size_t slab_size = 16 * 1024;
// Larger blocks come from the general allocator: a slab kept alive by one
// long-lived block then holds at most this much beside it.
constexpr std::size_t largest_carved = 4 * 1024;
constexpr std::size_t alignment = alignof(std::max_align_t);

struct Slab {
  std::atomic<std::size_t> holds{1};
};

constexpr std::size_t round_up(std::size_t n) {
  return (n + alignment - 1) / alignment * alignment;
}
constexpr std::size_t slab_header = round_up(sizeof(Slab));
constexpr std::size_t block_header = round_up(sizeof(Slab*));

void drop(Slab* slab) noexcept {
  if (slab->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slab->~Slab();
    ::operator delete(static_cast<void*>(slab));
  }
}

// The slab a thread carves from, let go when the thread ends.
struct Current {
  Slab* slab = nullptr;
  std::size_t used = 0;
  Current() = default;
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;
  ~Current() {
    if (slab) drop(slab);
    slab = nullptr;
  }
};

thread_local Current current;

}  // namespace

void* carve(std::size_t bytes) {
  if (bytes > largest_carved) return ::operator new(bytes);
  const std::size_t need = block_header + round_up(bytes);
  Current& c = current;
  if (!c.slab || c.used + need > slab_size) {
    Slab* fresh = new (::operator new(slab_size)) Slab();
    if (c.slab) drop(c.slab);
    c.slab = fresh;
    c.used = slab_header;
  }
  c.slab->holds.fetch_add(1, std::memory_order_relaxed);
  char* at = reinterpret_cast<char*>(c.slab) + c.used;
  c.used += need;
  *reinterpret_cast<Slab**>(at) = c.slab;
  return at + block_header;
}

void give_back(void* block, std::size_t bytes) noexcept {
  if (bytes > largest_carved) {
    ::operator delete(block);
    return;
  }
  drop(*reinterpret_cast<Slab**>(static_cast<char*>(block) - block_header));
}

}  // namespace velmo_core::logs::detail
