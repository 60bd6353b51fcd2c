#pragma once
// A script's database calls: list, get, create, update, delete and
// aggregate on one table, always as the run's caller under its policy, on
// the run's own write session when it has one (so the run reads its own
// uncommitted writes). One call is one blocking job; the session moves into
// it and comes back with the answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/session.hpp"

namespace velmo_core::model {
struct Model;
}
namespace velmo_core::store {
class Store;
class Policy;
}  // namespace velmo_core::store
namespace velmo_core::store::records {
class Triggers;
}

namespace velmo_core::services {

// One database call; its arguments are JSON texts as the interpreter hands
// them over.
struct DbCall {
  struct List {
    std::string table, query;
  };
  struct Get {
    std::string table, id;
  };
  struct Create {
    std::string table, values;
  };
  struct Update {
    std::string table, id, values;
  };
  struct Delete {
    std::string table, id;
  };
  struct Aggregate {
    std::string table, query;
  };
  std::variant<List, Get, Create, Update, Delete, Aggregate> call;
};

// Who acts in a run's database calls. Every member a shared handle or a
// copy, so that a blocking job owns all it uses.
struct DbContext {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const model::Model> model;
  std::shared_ptr<const store::Policy> policy;
  store::Caller caller;
  // None when the app server has no record triggers.
  std::shared_ptr<store::records::Triggers> triggers;
};

struct DbAnswer {
  std::optional<store::session::RunSession> session;
  store::Outcome<json::Value> answer;
};

// The argument read as a T ("the query", "the id", "the aggregate"):
// invalid-argument "{what}: {reader's message}" when it doesn't read.
template <class T>
store::Outcome<T> json_arg(std::string_view text, std::string_view what) {
  auto read = json::from_text<T>(text);
  if (!read) {
    return err(store::Error::invalid(std::string(what) + ": " + read.error().text()));
  }
  return std::move(read).value();
}

// The values of a write: a JSON object of the record's fields.
store::Outcome<json::Value> record_arg(std::string_view text);

// The blocking body of one call. Without a session every write fails with
// failed-precondition "a `before*` script only reads: write in an `after*`
// one" and nothing is written. The store's failures are the answer as they
// come; the session comes back in whatever state the store left it.
DbAnswer carry_out(const DbContext& context, std::optional<store::session::RunSession> session,
                   const DbCall& call);
// The same on a session the caller keeps: it stays in `session` whatever the
// call does, also when the store throws (the flows interpreter gives it back
// to the run even then).
store::Outcome<json::Value> carry_out_on(const DbContext& context,
                                         std::optional<store::session::RunSession>& session,
                                         const DbCall& call);

}  // namespace velmo_core::services
