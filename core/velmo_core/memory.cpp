/*
 * Hands out the process's heap blocks and, once `switch_on` has run, charges them against a cap.
 * While `LIMITED` is off, blocks pass straight to and from the C library. While it is on,
 * `reserve` charges a size before the C library is asked, and `give_back` takes it off again on
 * failure or release. The global operators use the same functions but settle on usable sizes,
 * since a delete may not be told the size asked.
 */
#include "velmo_core/memory.hpp"

#include <malloc.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velmo_core::memory {

std::atomic<bool> LIMITED{false};
std::atomic<std::int64_t> USED{0};
std::atomic<std::uint64_t> LIMIT{UINT64_MAX};

namespace {

constexpr std::uint64_t kClamp = INT64_MAX;

// Sizes above INT64_MAX become INT64_MAX, as `USED` is signed. `reserve` and `give_back` share
// this, so a charge and its refund are equal.
std::int64_t clamp(std::uint64_t amount) {
  return static_cast<std::int64_t>(amount > kClamp ? kClamp : amount);
}

// Adds first and looks afterwards, so two threads can't both claim the same last free bytes. With
// 268,435,400 used under the worker's cap, asking for 56 lands exactly on the cap and is granted;
// asking for 57 is refused and taken off again.
bool reserve(std::uint64_t asked) {
  std::int64_t amount = clamp(asked);
  std::int64_t before = USED.fetch_add(amount, std::memory_order_relaxed);
  std::int64_t total;
  if (__builtin_add_overflow(before, amount, &total)) total = INT64_MAX;
  // The total can be below zero, when blocks handed out before `switch_on` are released after it;
  // cast to unsigned it would look enormous, hence the sign test.
  if (total > 0 && static_cast<std::uint64_t>(total) > LIMIT.load(std::memory_order_relaxed)) {
    USED.fetch_sub(amount, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void give_back(std::uint64_t amount) {
  USED.fetch_sub(clamp(amount), std::memory_order_relaxed);
}

void* system_block(std::size_t size, std::size_t alignment) {
  // malloc serves alignments up to 16, and only when the block is at least as large as its
  // alignment: 8 bytes at alignment 16 go to posix_memalign. That function refuses alignments
  // below a pointer's size, hence the 8.
  if (alignment <= 16 && alignment <= size) return std::malloc(size);
  void* block = nullptr;
  if (posix_memalign(&block, alignment < 8 ? 8 : alignment, size) != 0) return nullptr;
  return block;
}

}  // namespace

void switch_on() {
  USED.store(0);
  LIMIT.store(kWorkerCap);
  // Last, so that counting starts with the total and the cap in place.
  LIMITED.store(true);
}

void* allocate(std::size_t size, std::size_t alignment) {
  bool counting = LIMITED.load(std::memory_order_relaxed);
  if (counting && !reserve(size)) return nullptr;
  void* block = system_block(size, alignment);
  if (!block && counting) give_back(size);
  return block;
}

void* allocate_zeroed(std::size_t size, std::size_t alignment) {
  bool counting = LIMITED.load(std::memory_order_relaxed);
  if (counting && !reserve(size)) return nullptr;
  void* block;
  if (alignment <= 16 && alignment <= size) {
    block = std::calloc(size, 1);
  } else {
    block = system_block(size, alignment);
    if (block) std::memset(block, 0, size);
  }
  if (!block && counting) give_back(size);
  return block;
}

void* resize(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
  bool counting = LIMITED.load(std::memory_order_relaxed);
  bool grows = new_size > old_size;
  // Only the difference is counted: 100 to 160 bytes reserves 60 before the block is touched, 160
  // to 100 gives 40 back.
  if (counting) {
    if (grows && !reserve(new_size - old_size)) return nullptr;
    if (!grows) give_back(old_size - new_size);
  }
  void* moved;
  if (alignment <= 16 && alignment <= new_size) {
    moved = std::realloc(block, new_size);
  } else {
    moved = system_block(new_size, alignment);
    // realloc doesn't promise an alignment above 16, so the bytes are moved by hand, and the old
    // block is freed only after the copy.
    if (moved) {
      std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
      std::free(block);
    }
  }
  if (!moved && grows && LIMITED.load(std::memory_order_relaxed)) give_back(new_size - old_size);
  return moved;
}

void release(void* block, std::size_t size) {
  if (!block) return;
  if (LIMITED.load(std::memory_order_relaxed)) give_back(size);
  std::free(block);
}

namespace {

// operator new cannot go on without the memory: the words the caller's side
// of the worker looks for, then an abort.
[[noreturn]] void out_of_memory(std::size_t size) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) {
    ssize_t ignored = write(2, text, static_cast<std::size_t>(n));
    (void)ignored;
  }
  std::abort();
}

// The size a release must give back when the caller does not say it: what
// the block was asked with is not kept, so the count uses the usable size on
// both sides.
void* counted_new(std::size_t size, std::size_t alignment, bool nothrow) {
  if (size == 0) size = 1;
  void* block = allocate(size, alignment);
  // Raises the charge from the asked size to the usable one: 24 usable bytes for 20 asked add 4,
  // and `counted_delete` later takes off 24. Otherwise the total would sink with each such pair.
  if (block && LIMITED.load(std::memory_order_relaxed)) {
    std::size_t usable = malloc_usable_size(block);
    if (usable > size) USED.fetch_add(clamp(usable - size), std::memory_order_relaxed);
  }
  if (!block && !nothrow) {
    if (LIMITED.load(std::memory_order_relaxed)) out_of_memory(size);
    throw std::bad_alloc();
  }
  return block;
}

void counted_delete(void* block) {
  if (!block) return;
  // Uncounted, the block's size is not needed, and asking the C library
  // for it costs about as much as the free itself.
  if (!LIMITED.load(std::memory_order_relaxed)) {
    std::free(block);
    return;
  }
  release(block, malloc_usable_size(block));
}

}  // namespace

}  // namespace velmo_core::memory

namespace vm = velmo_core::memory;

namespace {

// The uncounted path of every program but the typesetting worker: the C
// library's block as the standard library's own operator new gives it
// (glibc aligns every block to 16 bytes), none when it has none; the
// counted path handles a refusal.
inline void* uncounted(std::size_t size) {
  // Null also stands for a failed malloc; the callers then go on to `counted_new`, which asks
  // again before it throws.
  if (vm::LIMITED.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = uncounted(size)) [[likely]]
    return block;
  return vm::counted_new(size, 16, false);
}
void* operator new[](std::size_t size) {
  if (void* block = uncounted(size)) [[likely]]
    return block;
  return vm::counted_new(size, 16, false);
}
// A refusal comes back as null here, even while counting, with no message and no abort.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vm::counted_new(size, 16, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vm::counted_new(size, 16, true);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return vm::counted_new(size, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return vm::counted_new(size, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return vm::counted_new(size, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return vm::counted_new(size, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept {
  vm::counted_delete(p);
}
void operator delete[](void* p) noexcept {
  vm::counted_delete(p);
}
// The size passed in is ignored: the charge was the usable size, which can be larger.
void operator delete(void* p, std::size_t) noexcept {
  vm::counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  vm::counted_delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  vm::counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  vm::counted_delete(p);
}
// The alignment isn't needed, as free takes blocks from posix_memalign too.
void operator delete(void* p, std::align_val_t) noexcept {
  vm::counted_delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  vm::counted_delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  vm::counted_delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  vm::counted_delete(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  vm::counted_delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  vm::counted_delete(p);
}
