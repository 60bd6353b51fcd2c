/*
 * Turns each record request into one store call and its result into an HTTP response. A handler
 * copies what it needs out of the path, query string or body, packs it into a `work` lambda and
 * passes that to `run`, which builds the caller's context and calls the lambda in a single
 * blocking-pool job. `run` hands back either the store's value or a finished failure response, so
 * a handler only forwards the error or wraps the value. `routes` binds these handlers, and those
 * declared in the included headers, to methods and paths.
 */
#include "api/data/routes.hpp"

#include <type_traits>

#include "api/data/failure.hpp"
#include "api/data/files.hpp"
#include "api/data/model.hpp"
#include "api/data/params.hpp"
#include "api/data/request.hpp"
#include "api/http/json.hpp"
#include "velmo_core/store/files.hpp"
#include "velmo_core/store/records/query.hpp"
#include "velmo_core/store/store.hpp"

namespace api::data {

namespace vc = velmo_core;
namespace records = velmo_core::store::records;
using vc::json::Value;
using vc::store::Actor;
using vc::store::Error;
using vc::store::Store;

namespace {

http::Response answer(unsigned status, const Value& body) {
  return http::Response::json(status, vc::json::dump(body));
}

// The page's text as the store wrote it while reading the rows.
http::Response page_answer(records::PageText page) {
  // The store's text is already JSON, so it is moved into the response without being parsed or
  // dumped again.
  return http::Response::json(200, std::move(page.json));
}

// The path's id goes to the store as text: the store makes it the table's
// id type.
Value path_id(const http::Request& request) {
  // For "/api/data/notes/7" the store receives the JSON string "7", not the number 7.
  return Value(request.params.at("id"));
}

// Left undefined on purpose of the specialization below: a `work` that returns anything but an
// `Outcome` gives `run` no `T`, and the call doesn't compile.
template <class O>
struct Held;
template <class T>
struct Held<vc::store::Outcome<T>> {
  using type = T;
};

// The context, then the one store operation, both in one job of the
// blocking pool (the context reads the store too); a refusal of either is
// already the failure answer. (g++ 12 mishandles temporaries inside a
// co_await expression: each task is made in a named variable first.)
template <class F, class O = std::invoke_result_t<F&, Store&, const Actor&>,
          class T = typename Held<O>::type>
http::Task<vc::Result<T, http::Response>> run(std::shared_ptr<AppState> state,
                                              const http::Request& request, F work) {
  using Out = vc::Result<T, http::Response>;
  // The job owns all it uses: the headers are copied because it runs on a pool thread and must not
  // reach back into the request. It is `mutable` so that the captured state and work can be moved
  // on, which also means it can run only once.
  auto job = [state = std::move(state), headers = request.headers,
              work = std::move(work)]() mutable -> O {
    // This call may wait on the store, which is why it sits inside the job and not before the
    // `co_await`.
    auto context = Request::create_now(std::move(state), headers);
    // Returned as the same `O` that the store operation gives, so the code after the await handles
    // a refused context and a refused operation alike.
    if (!context) return O(vc::err(std::move(context.error())));
    return std::move(*context).run_now(std::move(work));
  };
  auto running = vc::runtime::blocking(std::move(job));
  auto done = co_await std::move(running);
  // Two layers are opened in turn. The outer one is empty when the job ended without a result; the
  // inner one holds the refusal of the context or the store. The outer must be checked first,
  // since `*done` has a value only if the job finished.
  if (!done) co_return Out(vc::err(failure(Error::internal(std::move(done.error().text)))));
  if (!*done) co_return Out(vc::err(failure(std::move(done->error()))));
  // An operation with a void outcome has no value to move out, so success is an empty result.
  if constexpr (std::is_void_v<T>) {
    co_return Out();
  } else {
    // The first star reaches the job's outcome, the second the value within it.
    co_return Out(std::move(**done));
  }
}

// A JSON body onto `T`; any refusal of the extractor is invalid-argument
// with its text, whatever status it would have had alone.
template <class T>
http::Task<vc::store::Outcome<T>> body(http::Request& request) {
  auto reading = http::json<T>(request);
  auto read = co_await std::move(reading);
  if (!read) co_return vc::err(Error::invalid(read.error().body_text()));
  co_return std::move(*read);
}

}  // namespace

http::Task<http::Response> list(std::shared_ptr<AppState> state, http::Request& request) {
  std::string table = request.params.at("table");
  auto given = params(from_query<ListParams>(request));
  // Bad parameters are answered here, before any pool job is spent and before the caller is known.
  if (!given) co_return failure(std::move(given.error()));
  auto work = [table = std::move(table), query = given->query()](Store& store, const Actor& actor) {
    return store.list_text(actor, table, query);
  };
  auto running = run(std::move(state), request, std::move(work));
  auto page = co_await std::move(running);
  if (!page) co_return std::move(page.error());
  co_return page_answer(std::move(*page));
}

http::Task<http::Response> query(std::shared_ptr<AppState> state, http::Request& request) {
  std::string table = request.params.at("table");
  auto reading = body<records::ListQuery>(request);
  auto asked = co_await std::move(reading);
  if (!asked) co_return failure(std::move(asked.error()));
  auto work = [table = std::move(table), query = std::move(*asked)](Store& store,
                                                                    const Actor& actor) {
    // The same store call as in `list`, so both routes answer with the same kind of page; only the
    // source of the query differs.
    return store.list_text(actor, table, query);
  };
  auto running = run(std::move(state), request, std::move(work));
  auto page = co_await std::move(running);
  if (!page) co_return std::move(page.error());
  co_return page_answer(std::move(*page));
}

http::Task<http::Response> aggregate(std::shared_ptr<AppState> state, http::Request& request) {
  std::string table = request.params.at("table");
  auto reading = body<records::AggregateQuery>(request);
  auto asked = co_await std::move(reading);
  if (!asked) co_return failure(std::move(asked.error()));
  auto work = [table = std::move(table), query = std::move(*asked)](Store& store,
                                                                    const Actor& actor) {
    return store.aggregate(actor, table, query);
  };
  auto running = run(std::move(state), request, std::move(work));
  auto groups = co_await std::move(running);
  if (!groups) co_return std::move(groups.error());
  // Unlike a page, the groups come back as a JSON value and are dumped to text here.
  co_return answer(200, *groups);
}

http::Task<http::Response> read(std::shared_ptr<AppState> state, http::Request& request) {
  auto work = [table = request.params.at("table"), id = path_id(request)](
                  Store& store, const Actor& actor) { return store.get(actor, table, id); };
  auto running = run(std::move(state), request, std::move(work));
  auto record = co_await std::move(running);
  if (!record) co_return std::move(record.error());
  co_return answer(200, *record);
}

http::Task<http::Response> related(std::shared_ptr<AppState> state, http::Request& request) {
  auto given = params(from_query<ListParams>(request));
  if (!given) co_return failure(std::move(given.error()));
  // Before the caller is looked at: a request without it can't be answered
  // for anyone.
  if (!given->via) {
    co_return failure(Error::invalid("`via` is required: the relation field of the other table"));
  }
  auto work = [table = request.params.at("table"), id = path_id(request),
               other = request.params.at("other"), via = std::move(*given->via),
               query = given->query()](Store& store, const Actor& actor) {
    return store.related_text(actor, table, id, other, via, query);
  };
  auto running = run(std::move(state), request, std::move(work));
  auto page = co_await std::move(running);
  if (!page) co_return std::move(page.error());
  co_return page_answer(std::move(*page));
}

http::Task<http::Response> create(std::shared_ptr<AppState> state, http::Request& request) {
  std::string table = request.params.at("table");
  // Uses the extractor directly and not `body`, because `record` takes the raw result: it turns
  // the extractor's refusal into invalid-argument and also refuses JSON that isn't an object, such
  // as `[1]`.
  auto reading = http::json<Value>(request);
  auto got = co_await std::move(reading);
  auto fields = record(std::move(got));
  if (!fields) co_return failure(std::move(fields.error()));
  auto work = [table = std::move(table), fields = std::move(*fields)](
                  Store& store, const Actor& actor) { return store.create(actor, table, fields); };
  auto running = run(std::move(state), request, std::move(work));
  auto made = co_await std::move(running);
  if (!made) co_return std::move(made.error());
  co_return answer(201, *made);
}

http::Task<http::Response> update(std::shared_ptr<AppState> state, http::Request& request) {
  std::string table = request.params.at("table");
  // The id and table are copied out before the body is awaited; the work later owns both.
  Value id = path_id(request);
  auto reading = http::json<Value>(request);
  auto got = co_await std::move(reading);
  auto fields = record(std::move(got));
  if (!fields) co_return failure(std::move(fields.error()));
  auto work = [table = std::move(table), id = std::move(id), fields = std::move(*fields)](
                  Store& store, const Actor& actor) {
    return store.update(actor, table, id, fields);
  };
  auto running = run(std::move(state), request, std::move(work));
  auto changed = co_await std::move(running);
  if (!changed) co_return std::move(changed.error());
  co_return answer(200, *changed);
}

http::Task<http::Response> delete_(std::shared_ptr<AppState> state, http::Request& request) {
  auto work = [table = request.params.at("table"), id = path_id(request)](
                  Store& store, const Actor& actor) { return store.delete_(actor, table, id); };
  auto running = run(std::move(state), request, std::move(work));
  auto gone = co_await std::move(running);
  if (!gone) co_return std::move(gone.error());
  // `gone` is checked only for failure; success has nothing to send back.
  co_return http::Response(204);
}

http::Router routes(std::shared_ptr<AppState> state) {
  http::Router r;
  auto route = [&r, &state](std::string_view method, std::string_view path, auto handler,
                            std::size_t limit = http::default_limit) {
    // The outer lambda's references to `r` and `state` last only while this function runs, but the
    // stored handler outlives it, so it captures its own copy of the shared pointer. Each request
    // then passes a further copy to its handler. The request itself goes by reference and must
    // live until the handler's task is done.
    r.add(
        method, path, [state, handler](http::Request& request) { return handler(state, request); },
        limit);
  };
  route("GET", "/api/model", model);
  route("PUT", "/api/dev/model", save_model);
  route("POST", "/api/dev/studio", ask_studio);
  // The same path is registered once per method, so GET lists the table while POST creates a
  // record in it.
  route("GET", "/api/data/{table}", list);
  route("POST", "/api/data/{table}", create);
  route("POST", "/api/query/{table}", query);
  route("POST", "/api/aggregate/{table}", aggregate);
  route("GET", "/api/data/{table}/{id}", read);
  route("PATCH", "/api/data/{table}/{id}", update);
  route("DELETE", "/api/data/{table}/{id}", delete_);
  route("GET", "/api/data/{table}/{id}/related/{other}", related);
  route("GET", "/api/data/{table}/{id}/files/{field}/{file}", download);
  // The one route with its own body limit, the store's maximum file size; the others keep
  // `http::default_limit`.
  route("POST", "/api/files", upload, vc::store::files::max_size);
  return r;
}

}  // namespace api::data
