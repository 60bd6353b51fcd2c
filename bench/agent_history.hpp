#pragma once
// What the assistant's benchmarks hold in a long conversation: a first
// turn with two attached images, then rounds of the model reading the
// app's records through a tool (its text with non-ASCII letters, the
// tool's result a JSON text full of escaped quotes), and the bytes that
// stand for files.

#include <cstdint>
#include <string>

#include "velmo_core/base64.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_bench {

// Bytes that do not repeat in any short period, so that nothing downstream
// (the page cache, a compressor) gets an easy ride.
inline std::string noise(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The model messages: two PNG images of `image_bytes` each, then `rounds`
// rounds of a tool call and its result.
inline velmo_core::json::Value long_history(std::size_t image_bytes, int rounds,
                                            std::uint64_t seed) {
  using velmo_core::json::Value;
  auto image = [&](std::uint64_t k) {
    return Value{{"type", "image"},
                 {"source",
                  {{"type", "base64"},
                   {"media_type", "image/png"},
                   {"data", velmo_core::base64::encode(noise(image_bytes, seed * 2 + k))}}}};
  };
  Value messages = Value::array();
  messages.push_back(
      {{"role", "user"},
       {"content",
        Value::array({image(0), image(1),
                      {{"type", "text"}, {"text", "These are the two invoices: file them."}}})}});
  std::string rows = "[";
  for (int r = 0; r < 60; ++r) {
    rows += R"({"id": "r)" + std::to_string(r) +
            R"(", "customer": "Müller & Söhne", "amount": 1234.5, "note": "paid \"late\""},)";
  }
  rows.back() = ']';
  for (int round = 0; round < rounds; ++round) {
    const std::string id = "toolu_" + std::to_string(round);
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          Value::array(
              {{{"type", "text"},
                {"text", "Je regarde les factures de la table « invoices », tour " +
                             std::to_string(round) + std::string(600, '.')}},
               {{"type", "tool_use"},
                {"id", id},
                {"name", "query"},
                {"input", {{"sql", "SELECT * FROM invoices WHERE month = 3"}}}}})}});
    messages.push_back({{"role", "user"},
                        {"content", Value::array({{{"type", "tool_result"},
                                                   {"tool_use_id", id},
                                                   {"content", rows},
                                                   {"is_error", false}}})}});
  }
  return messages;
}

}  // namespace velmo_bench
