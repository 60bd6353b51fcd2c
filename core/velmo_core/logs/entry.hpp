#pragma once
// One run-log entry and its two enumerations. An entry owns all its parts and
// is moved whole into the log's queue; it is written as JSON, never read from
// it. Made and chained on the caller's thread:
//
//   logs->log(logs::Entry(logs::Level::error, logs::Kind::script, "failed")
//                 .run(run_id)
//                 .user(user_id)
//                 .details({{"step", 3}}));

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_core::logs {

// How serious an entry is. The order matters: a search by level takes that
// level and every one after it.
class Level {
 public:
  enum Value : std::uint8_t { debug, info, warning, error };
  static constexpr std::array<std::string_view, 4> names = {"debug", "info", "warning", "error"};

  constexpr Level() = default;
  constexpr Level(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The level of exactly that name, or none.
  static std::optional<Level> named(std::string_view name);
  // "debug", "info", "warning", "error": as the file, JSON and queries write it.
  std::string_view name() const { return names[v_]; }

 private:
  Value v_ = debug;
};

// What an entry is about.
class Kind {
 public:
  enum Value : std::uint8_t {
    request,
    script,
    http_out,
    db_error,
    permission_denied,
    admin,
    agent,
    component,
    service,
  };
  static constexpr std::array<std::string_view, 9> names = {
      "request", "script", "http_out",  "db_error", "permission_denied",
      "admin",   "agent",  "component", "service",
  };

  constexpr Kind() = default;
  constexpr Kind(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The kind of exactly that name, or none.
  static std::optional<Kind> named(std::string_view name);
  // The kind of that name, request for any other text: for rows read back.
  static Kind parse(std::string_view name);
  std::string_view name() const { return names[v_]; }

 private:
  Value v_ = request;
};

void to_json(json::Value& out, Level level);
void to_json(json::Value& out, Kind kind);

// The current time as the log stamps it: YYYY-MM-DDTHH:MM:SS.mmmZ in UTC;
// a clock before 1970 gives 1970-01-01T00:00:00.000Z.
std::string now_millis();

class Logs;

class Entry {
 public:
  // A new entry stamped now, its message cut to 4,096 bytes (at a character
  // boundary, with "… (truncated, {n} bytes)"), no run, no user, null details.
  Entry(Level level, Kind kind, std::string message);

  // The builders take the entry over and give it back, so that calls chain.
  // The run it belongs to.
  Entry run(std::string run_id) &&;
  // The acting user, or none.
  Entry user(std::optional<std::string> user_id) &&;
  // Its details, through `redact` (secret-looking keys, long strings).
  Entry details(json::Value details) &&;

  const std::string& ts() const& { return ts_; }
  Level level() const& { return level_; }
  Kind kind() const& { return kind_; }
  const std::optional<std::string>& run_id() const& { return run_id_; }
  const std::optional<std::string>& user_id() const& { return user_id_; }
  const std::string& message() const& { return message_; }
  // Null when the entry has none.
  const json::Value& details() const& { return details_; }

 private:
  friend class Logs;
  friend struct Stored;
  Entry() = default;

  std::string ts_;
  Level level_;
  Kind kind_;
  std::optional<std::string> run_id_;
  std::optional<std::string> user_id_;
  std::string message_;
  json::Value details_;
};

// {"ts", "level", "kind", "runId"?, "userId"?, "message", "details"?}: the
// absent ids and null details are left out.
void to_json(json::Value& out, const Entry& entry);

// An entry exactly as stored, for rows read back: nothing is cut, redacted
// or stamped again.
struct Stored {
  static Entry entry(std::string ts, Level level, Kind kind, std::optional<std::string> run_id,
                     std::optional<std::string> user_id, std::string message, json::Value details);
};

}  // namespace velmo_core::logs

// Search filters name their kind and level in JSON.
template <>
struct velmo_core::json::Read<velmo_core::logs::Level> {
  static void read(Reader& r, logs::Level& out) {
    out = static_cast<logs::Level::Value>(r.variant(logs::Level::names));
  }
};
template <>
struct velmo_core::json::Read<velmo_core::logs::Kind> {
  static void read(Reader& r, logs::Kind& out) {
    out = static_cast<logs::Kind::Value>(r.variant(logs::Kind::names));
  }
};
