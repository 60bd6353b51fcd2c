#pragma once
// An app's whole data as it travels when the app is published with this
// computer's data: every record of every table the model names, with the
// stored files the records hold, and the one-line summary that tells the
// person beforehand what will go. The system tables never travel this way.
// Store::counts, attached, app_data, written_data and data_summary build
// these values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace velmo_core::store::app_data {

// How many records one table has.
struct TableRecords {
  std::string table;  // its name in the model
  std::string label;  // the table's labelPlural, else its label
  std::uint64_t records = 0;
  bool operator==(const TableRecords&) const = default;
};

// What data an app holds.
struct DataSummary {
  std::vector<TableRecords> tables;  // those with records, in the model's order
  std::uint64_t files = 0;           // the stored files the records hold
  std::uint64_t bytes = 0;           // their sizes, summed

  // The records of all its tables.
  std::uint64_t records() const;
  // "12 records (Gifts: 10, People: 2) and 3 files (46 KB)": the tables'
  // part only with tables, the files' part only with files.
  std::string describe() const;
  bool operator==(const DataSummary&) const = default;
};

// A stored file carried with the data, its bytes in padded standard Base64.
struct CarriedFile {
  std::string id;
  std::string name;
  std::string type;
  std::string content;
  bool operator==(const CarriedFile&) const = default;
};

struct AppData {
  // Each table with records, by name in byte order: its records as the
  // record listing gives them, in the listing's order.
  std::map<std::string, std::vector<json::Value>> tables;
  std::vector<CarriedFile> files;  // in id order
  bool operator==(const AppData&) const = default;
};

// {"id", "name", "type", "content"}; {"tables": {name: [record, ...]},
// "files": [...]}, keys in these orders (json::dump writes it compactly).
void to_json(json::Value& out, const CarriedFile& file);
void to_json(json::Value& out, const AppData& data);

// The data as it is sent: the compact JSON text that json::dump of its
// `AppData` gives, written once, with its length measured whether it was
// kept or not (Store::written_data stops keeping a text past its limit).
struct Written {
  std::string json;           // empty when the text passed the limit
  std::uint64_t bytes = 0;    // the text's length
  std::uint64_t records = 0;  // over all its tables
  std::uint64_t files = 0;
};
// `data` written so, with `room` bytes more reserved at the text's end (a
// body the text goes into can take them without a new buffer).
Written write(const AppData& data, std::size_t room = 0);

// A name as an SQL identifier: between double quotes, inner ones doubled.
std::string quote(std::string_view name);
// Where file references sit in a file or signature field's value: the
// value itself when it is an object, each element of an array, else none.
std::vector<json::Value> file_ids(const json::Value& value);
// A size for people: "999 bytes", "2 KB" (thousands, rounded up), "1.2 MB"
// (millions to the nearest tenth, a tie to the even digit).
std::string size(std::uint64_t bytes);

}  // namespace velmo_core::store::app_data
