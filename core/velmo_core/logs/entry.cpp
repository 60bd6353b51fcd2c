#include "velmo_core/logs/entry.hpp"

#include <chrono>
#include <cstdio>

#include "velmo_core/logs/redact.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::logs {

namespace {

template <class T, std::size_t N>
std::optional<T> find(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return T(static_cast<typename T::Value>(i));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Level> Level::named(std::string_view name) {
  return find<Level>(names, name);
}

std::optional<Kind> Kind::named(std::string_view name) {
  return find<Kind>(names, name);
}

Kind Kind::parse(std::string_view name) {
  return named(name).value_or(Kind::request);
}

void to_json(json::Value& out, Level level) {
  out = std::string(level.name());
}
void to_json(json::Value& out, Kind kind) {
  out = std::string(kind.name());
}

std::string now_millis() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  std::int64_t seconds = 0;
  std::int64_t millis = 0;
  if (since.count() > 0) {
    seconds = duration_cast<std::chrono::seconds>(since).count();
    millis = duration_cast<milliseconds>(since).count() % 1000;
  }
  std::string ts = time::format_utc(seconds).substr(0, 19);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  return ts + fraction;
}

Entry::Entry(Level level, Kind kind, std::string message)
    : ts_(now_millis()),
      level_(level),
      kind_(kind),
      message_(truncate(std::move(message), string_limit)) {}

Entry Entry::run(std::string run_id) && {
  run_id_ = std::move(run_id);
  return std::move(*this);
}

Entry Entry::user(std::optional<std::string> user_id) && {
  user_id_ = std::move(user_id);
  return std::move(*this);
}

Entry Entry::details(json::Value details) && {
  details_ = redact(std::move(details));
  return std::move(*this);
}

void to_json(json::Value& out, const Entry& entry) {
  out = json::Value::object();
  out["ts"] = entry.ts();
  out["level"] = entry.level();
  out["kind"] = entry.kind();
  if (entry.run_id()) out["runId"] = *entry.run_id();
  if (entry.user_id()) out["userId"] = *entry.user_id();
  out["message"] = entry.message();
  if (!entry.details().is_null()) out["details"] = entry.details();
}

Entry Stored::entry(std::string ts, Level level, Kind kind, std::optional<std::string> run_id,
                    std::optional<std::string> user_id, std::string message, json::Value details) {
  Entry e;
  e.ts_ = std::move(ts);
  e.level_ = level;
  e.kind_ = kind;
  e.run_id_ = std::move(run_id);
  e.user_id_ = std::move(user_id);
  e.message_ = std::move(message);
  e.details_ = std::move(details);
  return e;
}

}  // namespace velmo_core::logs
