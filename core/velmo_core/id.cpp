/*
 * Draws bytes from the kernel's getrandom and turns them into ids by rejection sampling, one byte
 * per character.
 */
#include "velmo_core/id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "velmo_core/broken.hpp"

namespace velmo_core::id {

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t got = ::getrandom(p, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      broken("the system has a random number generator");
    }
    // getrandom may give fewer bytes than asked, so the next pass fills only what is left.
    p += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::string new_id() {
  std::string id;
  id.reserve(length);
  unsigned char buffer[32];
  while (id.size() < length) {
    random_bytes(buffer, sizeof buffer);
    for (unsigned char b : buffer) {
      if (id.size() == length) break;
      // 252 = 7 x 36: dropping the top four values keeps every character
      // equally likely.
      if (b >= 252) continue;
      // Byte 36 gives 0 and 'a'; byte 251 gives 35 and '9'.
      id.push_back(alphabet[b % 36]);
    }
  }
  return id;
}

}  // namespace velmo_core::id
