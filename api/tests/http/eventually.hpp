#pragma once
// Waits, boundedly, for what a server does in its own time.

#include <chrono>
#include <thread>

namespace api::http::waiting {

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace api::http::waiting
