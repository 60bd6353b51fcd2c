#pragma once
// The process-wide allocator behind every global operator new and delete.
// It only forwards to the C library until a cap is switched on, which the
// typesetting worker does first thing, on its only thread: from then on it
// counts the bytes asked for and refuses a request that would take the
// total past 256 MiB, so a runaway template ends the worker with "memory
// allocation of {} bytes failed" instead of taking the machine's memory.
// No lock: one atomic add per allocation while counting, one load otherwise.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmo_core::memory {

extern std::atomic<bool> LIMITED;
extern std::atomic<std::int64_t> USED;
extern std::atomic<std::uint64_t> LIMIT;

inline constexpr std::uint64_t kWorkerCap = 268'435'456;

// USED 0, LIMIT 256 MiB, LIMITED on: once, before any other thread exists.
void switch_on();

// A block of `size` bytes aligned to `alignment`, or null (refused by the
// cap or by the system).
void* allocate(std::size_t size, std::size_t alignment);
void* allocate_zeroed(std::size_t size, std::size_t alignment);
// The block resized, or null with the old block untouched.
void* resize(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size);
// `size` as allocated or last resized.
void release(void* block, std::size_t size);

}  // namespace velmo_core::memory
