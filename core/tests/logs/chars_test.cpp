// Entries' texts live in slabs of the thread that made them: they must stay
// whole after that thread has ended, whichever thread frees them, and a text
// that grows past the slabs' block size must keep what it held.

#include "velmo_core/logs/chars.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "velmo_core/logs/entry.hpp"
#include "velmo_core/logs/redact.hpp"

namespace velmo_core::logs {
namespace {

// A message of `n` bytes that tells entry `i` apart.
std::string message(std::size_t i, std::size_t n) {
  std::string m = "entry " + std::to_string(i) + " ";
  m.resize(n, static_cast<char>('a' + i % 26));
  return m;
}

// The message as an entry keeps it.
std::string kept(std::size_t i, std::size_t n) {
  return truncate(message(i, n), string_limit);
}

TEST(Chars, EntriesOutliveTheThreadThatMadeThemAndAnyThreadFreesThem) {
  // Small entries share slabs; the long ones (a block past the carved size)
  // don't.
  const std::vector<std::size_t> sizes = {1, 40, 300, 1000, 4000, 4096, 9000};
  constexpr std::size_t count = 3000;
  std::vector<Entry> made;
  std::thread maker([&] {
    made.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      made.push_back(Entry(Level::info, Kind::script, message(i, sizes[i % sizes.size()]))
                         .run("run" + std::to_string(i))
                         .details({{"i", i}, {"note", std::string(i % 500, 'n')}}));
    }
  });
  maker.join();

  // Half freed on a thread of their own, the rest here, in no slab order.
  std::vector<Entry> elsewhere;
  for (std::size_t i = 0; i < count; i += 2) elsewhere.push_back(std::move(made[i]));
  std::thread freer([&sizes, theirs = std::move(elsewhere)]() mutable {
    for (std::size_t k = 0; k < theirs.size(); ++k) {
      const std::size_t i = 2 * k;
      EXPECT_TRUE(theirs[k].message() == kept(i, sizes[i % sizes.size()])) << i;
    }
    theirs.clear();
  });
  for (std::size_t i = 1; i < count; i += 2) {
    EXPECT_TRUE(made[i].message() == kept(i, sizes[i % sizes.size()])) << i;
    EXPECT_EQ(made[i].run_id(), "run" + std::to_string(i));
    EXPECT_EQ(made[i].details(), json::Value({{"i", i}, {"note", std::string(i % 500, 'n')}}));
  }
  freer.join();
  // The rest from the newest back.
  while (!made.empty()) made.pop_back();
}

TEST(Chars, AGrowingTextKeepsWhatItHeld) {
  // From a few bytes (inside the string), through carved blocks, to large
  // ones and back: each step compared with a plain string grown alike.
  Chars text;
  std::string plain;
  for (std::size_t step = 0; plain.size() < 100'000; ++step) {
    const std::string piece(step % 97 + 1, static_cast<char>('A' + step % 26));
    text.append(piece);
    plain.append(piece);
    ASSERT_EQ(std::string_view(text), plain) << "at " << plain.size() << " bytes";
  }
  text.resize(10);
  text.shrink_to_fit();
  EXPECT_EQ(std::string_view(text), plain.substr(0, 10));
  Chars copy = text;
  text.clear();
  text.shrink_to_fit();
  EXPECT_EQ(std::string_view(copy), plain.substr(0, 10));
}

TEST(Chars, DetailsTextIsTheSameInEitherKindOfString) {
  // Appended after what the string holds, growing it past its first room.
  const std::vector<json::Value> values = {
      nullptr,
      json::Value::object(),
      {{"a", 1}, {"b", {true, nullptr, 2.5, "x\ny"}}},
      {{"Authorization", "Bearer abc"}, {"long", std::string(5000, 'l')}},
      {{std::string("k\xff"), "bad key"}, {"v", std::string("bad \xc3 value")}},
      json::Value::array({std::string(300, 'q'), std::string(300, 'r')}),
  };
  for (bool redacting : {true, false}) {
    for (const auto& v : values) {
      Chars text = "prefix:";
      std::string plain = "prefix:";
      const bool faithful = append_text(v, redacting, text);
      EXPECT_EQ(faithful, append_text(v, redacting, plain)) << v.dump();
      EXPECT_EQ(std::string_view(text), plain) << v.dump();
    }
  }
}

}  // namespace
}  // namespace velmo_core::logs
