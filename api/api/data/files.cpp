/*
 * Takes uploads into the app's file store and answers downloads from it. Both handlers gather what
 * they need from the request into a job, which builds the request context on the blocking pool and
 * runs the store work through it. An upload reads its whole body before that job starts and asks
 * may_store_files inside it, before the bytes reach the store. A download goes through
 * file_through, which checks the model, then the record, then the reference, and fetches the file
 * last. Store errors are answered through failure(), a body that can't be read by unread_body.
 */
#include "api/data/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "api/data/failure.hpp"
#include "api/data/pool.hpp"
#include "api/data/request.hpp"
#include "api/http/headers.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/model/roles.hpp"
#include "velmo_core/store/files.hpp"
#include "velmo_core/store/store.hpp"

namespace api::data {

namespace vc = velmo_core;
using vc::json::Value;
using vc::store::Error;

namespace {

using FieldKind = vc::model::FieldType::Kind;

bool holds_files(const vc::model::Field& field) {
  return field.type.kind() == FieldKind::file || field.type.kind() == FieldKind::signature;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The upload's own answer to a body that can't be had: the framework's text,
// but as the data API's JSON.
http::Response unread_body(const http::BodyError& error) {
  // Only a body over the limit is a 413; other read failures are a 400 that names the cause. The
  // code is the same for both.
  Value body = Value::object();
  body["error"] = error.too_large
                      ? std::string("Failed to buffer the request body: length limit exceeded")
                      : "Failed to buffer the request body: " + error.cause;
  body["code"] = "invalid-argument";
  return http::Response::json(error.too_large ? 413 : 400, vc::json::dump(body));
}

// Whether the field's value refers to the stored file `id`: one reference,
// or a list holding it.
bool refers_to(const Value& value, std::string_view id) {
  // A reference is an object whose `id` is a string equal to the wanted one. Other shapes are no
  // match rather than an error, so the list [null, {"id": "a"}] still refers to "a".
  auto is = [id](const Value& ref) {
    if (!ref.is_object()) return false;
    auto it = ref.find("id");
    return it != ref.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  };
  if (value.is_object()) return is(value);
  if (value.is_array()) return std::any_of(value.begin(), value.end(), is);
  return false;
}

// Only these are shown by the browser in place; any other type is handed
// over as bytes to save, so a stored page or script never runs as the app's.
constexpr std::array<std::string_view, 6> inline_types = {
    "image/png", "image/gif", "image/jpeg", "image/webp", "text/plain", "application/pdf"};

// The type is compared whole with the list: "image/png" is shown in place, while "text/plain;
// charset=utf-8" isn't in it and goes out as an attachment of type octet_stream.
http::Response file_answer(vc::store::files::StoredFile file) {
  const bool shown =
      std::find(inline_types.begin(), inline_types.end(), file.ref.type) != inline_types.end();
  std::string name;
  // Control characters, quotes and bytes outside printable ASCII are dropped, since a quote would
  // end the quoted file name and a line break has no place in a header. A name with nothing left
  // gives an empty file name.
  for (char c : file.ref.name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7e && c != '"') name += c;
  }
  http::Response res(200, std::string(file.content.begin(), file.content.end()));
  res.headers.set("content-type",
                  shown ? file.ref.type : std::string(vc::store::files::octet_stream));
  res.headers.set("content-disposition",
                  std::string(shown ? "inline" : "attachment") + "; filename=\"" + name + "\"");
  // A browser may keep its copy but has to ask again before using it, so the caller's right to the
  // record is checked anew; shared caches keep none.
  res.headers.set("cache-control", "private, no-cache");
  return res;
}

}  // namespace

vc::store::Outcome<vc::store::files::StoredFile> file_through(
    vc::store::Store& store, const vc::store::Actor& actor, std::string_view table, const Value& id,
    std::string_view field, std::string_view file) {
  // The model alone first: a field that holds no files is no way in,
  // whoever asks.
  const auto* found = actor.model.data.tables.find(table);
  const auto* f = found ? found->fields.find(field) : nullptr;
  if (!f || !holds_files(*f)) {
    return vc::err(Error::not_found(fmt::format("no file field `{}` in `{}`", field, table)));
  }
  // The record is read as the actor, so the store's own refusal is what the caller gets.
  VELMO_TRY(Value record, store.get(actor, table, id));
  auto value = record.find(field);
  // A field absent from the record and a value that refers to another file get the same answer, so
  // the caller can't tell them apart.
  if (value == record.end() || !refers_to(*value, file)) {
    return vc::err(Error::not_found(fmt::format("no file {} in this record's `{}`", file, field)));
  }
  // This call isn't given the actor, so it must stay behind the checks above.
  return store.file(file);
}

vc::store::Outcome<void> may_store_files(const Request& request) {
  if (request.policy->developer()) return {};
  for (const auto& [name, table] : request.model->data.tables) {
    for (auto op : {vc::model::Op::create, vc::model::Op::update}) {
      if (std::none_of(table.fields.begin(), table.fields.end(),
                       [](const auto& f) { return holds_files(f.second); })) {
        // Ends the loop over the operations, not the one over the tables: a table without file
        // fields is left before the policy is asked about it.
        break;
      }
      auto access = request.policy->access(*request.model, request.caller, name, op);
      // A refusal of create doesn't settle it, as update may still be allowed.
      if (!access) continue;
      for (const auto& [field, declared] : table.fields) {
        // One field that is neither hidden nor read-only is enough. If `photo` is read-only on
        // create but writable on update, the second round lets the caller through.
        if (holds_files(declared) && !listed(access->hidden, field) &&
            !listed(access->read_only, field)) {
          return {};
        }
      }
    }
  }
  return vc::err(Error::denied("you can't store files in this app"));
}

http::Task<http::Response> upload(std::shared_ptr<AppState> state, http::Request& request) {
  auto given = from_query<UploadParams>(request);
  // A bad query string is answered before the body is read.
  if (!given) co_return failure(Error::invalid(std::move(given.error())));
  auto reading = request.body();
  auto body = co_await std::move(reading);
  if (!body) co_return unread_body(body.error());
  std::string type(vc::store::files::octet_stream);
  // The type is the client's claim and is passed on as sent; file_answer decides at download
  // whether it may be shown in place.
  if (auto t = request.headers.first("content-type"); t && http::visible(*t)) type = *t;
  // The headers are copied and the body is moved in, so the job refers to nothing of `request`
  // while it runs on the pool.
  auto job = [state = std::move(state), headers = request.headers, type = std::move(type),
              name = given->name.value_or(""),
              content = std::move(*body)]() mutable -> vc::store::Outcome<Value> {
    auto context = Request::create_now(std::move(state), headers);
    if (!context) return vc::err(std::move(context.error()));
    auto work = [&](vc::store::Store& store, const vc::store::Actor&) -> vc::store::Outcome<Value> {
      VELMO_CHECK(may_store_files(*context));
      // A view, not a copy: `content` belongs to the job and outlives run_now.
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                          content.size());
      VELMO_TRY(auto ref, store.put_file(name, type, bytes));
      return vc::store::files::to_json(ref);
    };
    return std::move(*context).run_now(work);
  };
  auto running = on_pool(std::move(job));
  auto stored = co_await std::move(running);
  if (!stored) co_return failure(std::move(stored.error()));
  co_return http::Response::json(201, vc::json::dump(*stored));
}

http::Task<http::Response> download(std::shared_ptr<AppState> state, http::Request& request) {
  auto job = [state = std::move(state), headers = request.headers,
              table = request.params.at("table"), id = request.params.at("id"),
              field = request.params.at("field"),
              file = request.params.at(
                  "file")]() mutable -> vc::store::Outcome<vc::store::files::StoredFile> {
    auto context = Request::create_now(std::move(state), headers);
    if (!context) return vc::err(std::move(context.error()));
    // Has to be set before run_now, which is the last use of the context.
    context->via = vc::store::Via::file;
    auto work = [&](vc::store::Store& store, const vc::store::Actor& actor) {
      // The id is a piece of the path, so it goes on as a JSON string even when it is all digits:
      // 42 in the path looks up "42".
      return file_through(store, actor, table, Value(id), field, file);
    };
    return std::move(*context).run_now(work);
  };
  auto running = on_pool(std::move(job));
  auto got = co_await std::move(running);
  if (!got) co_return failure(std::move(got.error()));
  co_return file_answer(std::move(*got));
}

}  // namespace api::data
