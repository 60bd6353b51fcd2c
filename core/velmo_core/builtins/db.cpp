/*
 * Runs one database call of a script: the call's variant alternative selects an overload of Body,
 * which parses the JSON arguments and passes them to the store or the session. Reads go to the
 * store with the session's connection, or a null one when there is no session; writes need the
 * session. Argument and store failures come back as the outcome, so the session stays with its
 * owner either way.
 */
#include "velmo_core/builtins/db.hpp"

#include "velmo_core/broken.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/records/query.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::services {

namespace {

using store::Outcome;
using store::session::RunSession;

const std::string_view read_only = "a `before*` script only reads: write in an `after*` one";

store::Error no_session() {
  return store::Error(store::Code::failed_precondition, std::string(read_only));
}

// A result that fails to serialize is a fault of the program, not of the script, so it ends in
// `broken` instead of an error outcome.
template <class T>
json::Value written(const T& value, const char* statement) {
  try {
    json::Value v = value;
    return v;
  } catch (const json::Value::exception&) {
    broken(statement);
  }
}

struct Body {
  const DbContext& context;
  std::optional<RunSession>& session;
  store::Actor actor;

  // Null without a session; only the reads pass it on, since each write has checked the session
  // first.
  store::sqlite::Connection* connection() { return session ? &session->connection() : nullptr; }

  Outcome<json::Value> operator()(const DbCall::List& c) {
    VELMO_TRY(auto query, json_arg<store::records::ListQuery>(c.query, "the query"));
    VELMO_TRY(auto page, context.store->list_on(connection(), actor, c.table, query));
    return written(page, "a page serializes");
  }
  Outcome<json::Value> operator()(const DbCall::Get& c) {
    VELMO_TRY(auto id, json_arg<json::Value>(c.id, "the id"));
    return context.store->get_on(connection(), actor, c.table, id);
  }
  Outcome<json::Value> operator()(const DbCall::Create& c) {
    // Checked before the arguments are parsed: a write without a session gets this refusal even
    // when its values are malformed too.
    if (!session) return err(no_session());
    VELMO_TRY(auto values, record_arg(c.values));
    return session->create(actor, c.table, values);
  }
  Outcome<json::Value> operator()(const DbCall::Update& c) {
    if (!session) return err(no_session());
    VELMO_TRY(auto id, json_arg<json::Value>(c.id, "the id"));
    VELMO_TRY(auto values, record_arg(c.values));
    return session->update(actor, c.table, id, values);
  }
  Outcome<json::Value> operator()(const DbCall::Delete& c) {
    if (!session) return err(no_session());
    VELMO_TRY(auto id, json_arg<json::Value>(c.id, "the id"));
    // The delete runs through the store on the session's bare connection, so the session is begun
    // here first and handed the resulting change afterwards.
    VELMO_CHECK(session->begin());
    VELMO_TRY(auto change, context.store->delete_on(&session->connection(), actor, c.table, id));
    if (change) session->add(std::move(*change));
    return json::Value(nullptr);
  }
  Outcome<json::Value> operator()(const DbCall::Aggregate& c) {
    VELMO_TRY(auto query, json_arg<store::records::AggregateQuery>(c.query, "the aggregate"));
    VELMO_TRY(auto groups, context.store->aggregate_on(connection(), actor, c.table, query));
    return written(groups, "groups serialize");
  }
};

}  // namespace

Outcome<json::Value> record_arg(std::string_view text) {
  VELMO_TRY(auto values, json_arg<json::Value>(text, "the values"));
  if (!values.is_object()) {
    return err(store::Error::invalid("the values are an object: the record's fields"));
  }
  return values;
}

DbAnswer carry_out(const DbContext& context, std::optional<RunSession> session,
                   const DbCall& call) {
  // The answer is complete before the session is moved out, because the call works on this very
  // object by reference.
  auto answer = carry_out_on(context, session, call);
  return DbAnswer{std::move(session), std::move(answer)};
}

Outcome<json::Value> carry_out_on(const DbContext& context, std::optional<RunSession>& session,
                                  const DbCall& call) {
  Body body{context, session,
            store::Actor{*context.model, *context.policy, context.caller, context.triggers,
                         store::Via::script}};
  return std::visit(body, call.call);
}

}  // namespace velmo_core::services
