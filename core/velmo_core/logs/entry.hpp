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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/logs/chars.hpp"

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
// The stamp of a time in milliseconds since 1970 (negative counts as 0),
// written into `buffer` (24 bytes); the view borrows it.
std::string_view stamp(std::int64_t millis, std::array<char, 32>& buffer);

class Logs;

class Entry {
 public:
  // A new entry stamped now, its message cut to 4,096 bytes (at a character
  // boundary, with "… (truncated, {n} bytes)"), no run, no user, null details.
  // Bad UTF-8 in the message and the ids is replaced by U+FFFD. The texts
  // are copied straight into the entry's own block: a caller's string is
  // never copied first (nor may a text be a view of this entry's own).
  Entry(Level level, Kind kind, std::string_view message);

  // The builders take the entry over and give it back, so that calls chain.
  // The run it belongs to.
  Entry run(std::string_view run_id) &&;
  // The acting user, or none.
  Entry user(std::optional<std::string_view> user_id) &&;
  // Its details, through `redact` (secret-looking keys, long strings). Kept
  // as the text the log stores, written straight from `details` without a
  // copy of the value.
  Entry details(const json::Value& details) &&;
  // Its details as given: no key redacted, no string cut.
  Entry details_as_given(const json::Value& details) &&;

  // YYYY-MM-DDTHH:MM:SS.mmmZ for a new entry; as stored for one read back.
  std::string ts() const;
  // The same without building a string: a view of `buffer` or of the entry.
  std::string_view ts(std::array<char, 32>& buffer) const;
  Level level() const { return level_; }
  Kind kind() const { return kind_; }
  // The texts are views of the entry, valid while it lives unchanged.
  std::optional<std::string_view> run_id() const { return optional(run_); }
  std::optional<std::string_view> user_id() const { return optional(user_); }
  std::string_view message() const { return view(message_); }
  // Null when the entry has none.
  json::Value details() const;
  // The details as the log stores them: compact JSON, bad UTF-8 in strings
  // as U+FFFD; empty when the details are null.
  std::string_view details_text() const { return view(details_); }

 private:
  friend class Logs;
  friend struct Stored;
  Entry() = default;

  // Where one text lies in `data_`.
  struct Part {
    std::size_t at = 0;
    std::size_t size = 0;
    bool set = false;
  };
  std::string_view view(const Part& p) const {
    return std::string_view(data_).substr(p.at, p.size);
  }
  std::optional<std::string_view> optional(const Part& p) const {
    if (!p.set) return std::nullopt;
    return view(p);
  }
  // Makes `p` the text `t` (which must not lie in `data_`), or unsets it.
  void set(Part& p, std::optional<std::string_view> t);
  // The same for a caller's text, made UTF-8 first where it isn't.
  void set_repaired(Part& p, std::string_view t);
  void set_details(const json::Value& details, bool redacting);
  // `mask` with the names, on the caller's thread just before queuing.
  void mask_details(const std::vector<std::string>& names);

  // A new entry keeps its clock reading and is formatted when stored, off
  // the caller's thread; an entry read back keeps its text (`stamp_` < 0).
  std::int64_t stamp_ = -1;  // milliseconds since 1970
  Level level_;
  Kind kind_;
  // Every text of the entry in one block, carved from the making thread's
  // slab: the writer thread, which frees it, then frees one block an entry
  // without touching the caller's allocator, and the caller's own texts are
  // freed where they were made.
  Chars data_;
  Part ts_;
  Part message_;
  Part run_;
  Part user_;
  Part details_;
  // Only for details whose text doesn't give the value back key for key (a
  // key of bad UTF-8, a number that isn't finite, binary): the value itself,
  // so that masking and `details()` see what was given.
  std::shared_ptr<const json::Value> details_value_;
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
