#pragma once
// A run log at its 200 MiB cap, for the benchmarks that search one: built
// once (about a minute) and kept between runs in the temporary folder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmo_core/logs/logs.hpp"

namespace velmo_bench {

// A log at its cap: built once (and kept between runs) straight through
// `insert`, with one entry in 2,000 carrying the word searched for.
inline std::filesystem::path full_log() {
  using velmo_core::logs::Entry;
  using velmo_core::logs::Kind;
  using velmo_core::logs::Level;
  namespace logs = velmo_core::logs;
  auto folder = std::filesystem::temp_directory_path() / "velmo-logs-bench" / "full";
  auto file = folder / "logs.db";
  if (std::filesystem::exists(folder / "complete")) return folder;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto c = logs::open(file, false);
  if (!c.ok()) throw std::runtime_error(c.error());
  if (!c->exec(logs::schema).ok()) throw std::runtime_error("schema");
  std::mt19937 random(7);
  const char* words[] = {"order", "invoice", "customer", "payment", "shipment", "refund"};
  std::uint64_t used = 0;
  std::int64_t row = 0;
  while (used < logs::default_cap - logs::default_cap / 50) {
    std::vector<logs::Message> batch;
    for (int i = 0; i < 1'000; ++i, ++row) {
      std::string word = words[random() % 6];
      if (row % 2'000 == 1'999) word = "quarantine";
      batch.emplace_back(
          Entry(Level::info, Kind::script, "step " + word + " " + std::to_string(row))
              .run("r" + std::to_string(row / 50))
              .details({{"table", word},
                        {"record", std::to_string(random())},
                        {"values",
                         {{"name", "Customer " + std::to_string(random() % 1000)},
                          {"amount", random() % 100000},
                          {"note", std::string(120 + random() % 120, 'x')}}}}));
    }
    if (!logs::insert(*c, batch).ok()) throw std::runtime_error("insert");
    auto s = c->prepare(
        "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, "
        "pragma_freelist_count, pragma_page_size");
    (void)s->step();
    used = static_cast<std::uint64_t>(*s->integer(0));
  }
  (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::ofstream(folder / "complete") << row;
  return folder;
}

}  // namespace velmo_bench
