#pragma once
// The storage of entries' texts. An entry is made on a caller's thread and
// freed on the writer's: with the general allocator, every free of the
// writer lands in the caller's arena, and the caller's next allocation pays
// for sorting them (and for the arena's lock). Here a thread carves its
// entries' blocks out of slabs of its own, one after the other; freeing a
// block only counts down its slab, and the slab goes back to the general
// allocator once its last block (and its thread) let go. Large blocks are
// the general allocator's.

#include <cstddef>
#include <string>

namespace velmo_core::logs {

namespace detail {

// `bytes` (at least one) from the calling thread's slab; throws
// std::bad_alloc as operator new does.
void* carve(std::size_t bytes);
// A block carved with the same `bytes`, from any thread.
void give_back(void* block, std::size_t bytes) noexcept;

template <class T>
struct SlabAllocator {
  using value_type = T;
  SlabAllocator() = default;
  template <class U>
  SlabAllocator(const SlabAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(carve(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { give_back(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SlabAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace detail

// A text in slab storage.
using Chars = std::basic_string<char, std::char_traits<char>, detail::SlabAllocator<char>>;

}  // namespace velmo_core::logs
