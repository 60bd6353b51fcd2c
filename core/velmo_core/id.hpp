#pragma once
// Identifiers of records, stored files, apps, runs, conversations and logins:
// 20 characters drawn uniformly from a-z and 0-9 out of the system's random
// source. Safe from any thread.

#include <string>

namespace velmo_core::id {

inline constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t length = 20;

// A fresh id. Stops the task ("the system has a random number generator")
// when the random source fails.
std::string new_id();

// Fills `out` with `size` bytes from the operating system's random source,
// retrying interrupted reads; stops the task as above when it fails.
void random_bytes(void* out, std::size_t size);

}  // namespace velmo_core::id
