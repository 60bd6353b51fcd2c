#pragma once
// The console's backup and log routes of an app server: the restore points,
// a restore or an undo handed to the server's backups hook to run in the
// background, the app file without its secrets for the organization's
// owners, and pages of the run log. The hook is whoever built the server's;
// the studio hands in none, and then the three hook routes answer 412.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/app.hpp"
#include "api/data/query_string.hpp"
#include "api/http/router.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/result.hpp"

namespace api::backups {

// The backups of one app, used from any thread.
class Backups {
 public:
  virtual ~Backups() = default;
  // The restore points, in the hook's own shape.
  virtual http::Task<velmo_core::Result<velmo_core::json::Value, std::string>> points() = 0;
  // Restores the point (none: the replica's last state), as the request
  // wrote its time.
  virtual http::Task<velmo_core::Result<void, std::string>> restore(
      std::optional<std::string> timestamp) = 0;
  // Undoes the last restore.
  virtual http::Task<velmo_core::Result<void, std::string>> undo() = 0;
};

// POST /api/admin/backups/restore.
struct Restore {
  std::optional<std::string> timestamp;
  std::string confirm;
};
// POST /api/admin/backups/undo.
struct Confirm {
  std::string confirm;
};

// The query of GET /api/admin/logs; an empty kind or level is none.
struct LogsQuery {
  std::optional<std::string> kind;
  std::optional<std::string> level;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> text;
  std::optional<std::uint32_t> limit;
};

// The work of a restore or an undo.
using Work = std::function<http::Task<velmo_core::Result<void, std::string>>()>;

// Runs the work in a task of its own on `ex`, holding the state until it
// ends, then logs "{message}: done" or "{message}: failed, {error}"; returns
// at once.
void later(boost::asio::any_io_executor ex, std::shared_ptr<AppState> state, std::string message,
           std::optional<std::string> user_id, Work work);

// Whether the text is an RFC 3339 date-time (any offset, any fraction).
bool rfc3339(std::string_view text);

// A bound of the log's time range as the log stores times: a whole-second
// UTC time (YYYY-MM-DDTHH:MM:SSZ) gains ".000"; anything else stays.
std::string log_time(std::string bound);

// The entry's JSON without the "trace" member of object details.
velmo_core::json::Value without_trace(velmo_core::logs::Entry entry);

// The five routes, to be merged into the app's router.
http::Router routes(std::shared_ptr<AppState> state);

http::Task<http::Response> points(std::shared_ptr<AppState> state, http::Request& request);
http::Task<http::Response> restore(std::shared_ptr<AppState> state, http::Request& request);
http::Task<http::Response> undo(std::shared_ptr<AppState> state, http::Request& request);
http::Task<http::Response> file(std::shared_ptr<AppState> state, http::Request& request);
http::Task<http::Response> logs(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::backups

template <>
struct api::data::FromQuery<api::backups::LogsQuery> {
  static velmo_core::Result<void, std::string> read(const Pairs& pairs,
                                                    api::backups::LogsQuery& out) {
    return read_keys(pairs, Unknown::refuse, key("kind", out.kind), key("level", out.level),
                     key("since", out.since), key("until", out.until), key("text", out.text),
                     key("limit", out.limit));
  }
};

namespace velmo_core::json {
template <>
struct Read<api::backups::Restore> {
  static void read(Reader& r, api::backups::Restore& out) {
    r.record("Restore", Unknown::refuse, defaulted("timestamp", out.timestamp),
             required("confirm", out.confirm));
  }
};
template <>
struct Read<api::backups::Confirm> {
  static void read(Reader& r, api::backups::Confirm& out) {
    r.record("Confirm", Unknown::refuse, required("confirm", out.confirm));
  }
};
}  // namespace velmo_core::json
