// velmo-dev: the developer build's command. It runs what the core can do on
// real inputs, as a new user would try it, until the studio exists.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "velmo_core/id.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/time.hpp"

namespace {

int show_datetime(const std::string& text) {
  if (auto utc = velmo_core::time::normalize_datetime(text)) {
    std::cout << text << " -> " << *utc << "\n";
    return 0;
  }
  std::cerr << "velmo-dev: " << text << " is not a date-time with a zone: write it as 2024-05-06T07:08:09Z or with an offset such as +02:00\n";
  return 1;
}

int show_json(const std::string& text) {
  auto parsed = velmo_core::json::parse(text);
  if (!parsed) {
    std::cerr << "velmo-dev: the JSON: " << parsed.error().text() << "\n";
    return 1;
  }
  std::cout << velmo_core::json::dump(*parsed) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velmo-dev: try the core of Velmo from a terminal"};
  app.require_subcommand(1);

  auto* id = app.add_subcommand("id", "print a fresh id");
  auto* datetime = app.add_subcommand("datetime", "normalise a date-time to UTC");
  std::string datetime_text;
  datetime->add_option("text", datetime_text, "a date-time such as 2024-05-06t09:08:09+02:00")->required();
  auto* json = app.add_subcommand("json", "read a JSON text strictly and print it compact");
  std::string json_text;
  json->add_option("text", json_text, "a JSON text")->required();
  auto* demo = app.add_subcommand("demo", "walk what exists so far");
  std::string demo_text = "2024-05-06t09:08:09+02:00";
  demo->add_option("datetime", demo_text, "a date-time to normalise");

  CLI11_PARSE(app, argc, argv);

  if (*id) {
    std::cout << velmo_core::id::new_id() << "\n";
    return 0;
  }
  if (*datetime) return show_datetime(datetime_text);
  if (*json) return show_json(json_text);
  std::cout << "now: " << velmo_core::time::utc_now() << "\n";
  std::cout << "id: " << velmo_core::id::new_id() << "\n";
  int code = show_datetime(demo_text);
  std::cout << "reading {\"limit\": 1, }: " << velmo_core::json::parse("{\"limit\": 1, }").error().text()
            << "\n";
  return code;
}
