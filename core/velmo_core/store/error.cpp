// The store's error vocabulary and the one conversion of SQLite failures.

#include "velmo_core/store/error.hpp"

#include <ostream>

#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store {

// Gives each Code its text and HTTP status and turns a SQLite failure into an Error that a person
// can read. Error::from goes from the particular to the general: the layer's own failures, then
// the extended code, then the primary one. Its results pass through the constructor that repairs
// ill-formed UTF-8, as do those of the factories in the header.
std::string_view code_name(Code code) {
  switch (code) {
    case Code::invalid_argument:
      return "invalid-argument";
    case Code::not_found:
      return "not-found";
    case Code::permission_denied:
      return "permission-denied";
    case Code::conflict:
      return "conflict";
    case Code::failed_precondition:
      return "failed-precondition";
    case Code::unavailable:
      return "unavailable";
    case Code::resource_exhausted:
      return "resource-exhausted";
    case Code::unauthenticated:
      return "unauthenticated";
    case Code::internal:
      return "internal";
  }
  // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
  // about a Code that has no case.
  return "internal";
}

int http_status(Code code) {
  switch (code) {
    case Code::invalid_argument:
      return 400;
    case Code::not_found:
      return 404;
    case Code::permission_denied:
      return 403;
    case Code::conflict:
      return 409;
    case Code::failed_precondition:
      return 412;
    case Code::unavailable:
      return 503;
    case Code::resource_exhausted:
      return 429;
    case Code::unauthenticated:
      return 401;
    case Code::internal:
      return 500;
  }
  return 500;
}

void to_json(json::Value& out, Code code) {
  out = std::string(code_name(code));
}

Error::Error(Code c, std::string text) : code(c), message(std::move(text)) {
  if (!text::valid_utf8(message)) message = text::valid_or_replaced(message);
}

Error Error::from(const sqlite::Failure& f) {
  if (f.own()) return {Code::internal, f.message};
  // Both arms yield a temporary string, which the reference keeps alive to the end of the
  // function. SQLite's general text for the code stands in for an empty message.
  const std::string& m = f.message.empty() ? std::string(sqlite3_errstr(f.extended)) : f.message;
  // The extended code tells constraints apart that share one primary code. A kind not listed here,
  // such as SQLITE_CONSTRAINT_TRIGGER, falls through to SQLITE_CONSTRAINT in the second switch and
  // becomes invalid-argument.
  switch (f.extended) {
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_NOTNULL:
      return {Code::invalid_argument, m};
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      // SQLite reports the same failure for a missing target and for a record still linked to, so
      // the message names both.
      return {Code::conflict,
              "a link to another record is broken: the linked record doesn't exist, or records "
              "still link to this one"};
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
      return {Code::conflict, "already exists: " + m};
    default:
      break;
  }
  switch (f.code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return {Code::unavailable, "the database is busy: try again"};
    case SQLITE_FULL:
      return {Code::resource_exhausted,
              "the app's database is full: it holds no more, or its disk doesn't"};
    case SQLITE_CONSTRAINT:
      return {Code::invalid_argument, m};
    default:
      return {Code::internal, m};
  }
}

std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << e.message;
}

}  // namespace velmo_core::store
