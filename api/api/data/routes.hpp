#pragma once
// The record routes of the data API: lists, queries, aggregates and single
// records read, and records created, changed and deleted, each for the
// request's caller. The table also holds the model and studio routes
// (model.hpp) and the stored files' (files.hpp). Every handler reads what it is given (path, query
// string, body) and answers a refusal of it first, then builds the request
// context and hands exactly one store operation to the blocking pool; the
// roles' rules, masking, the field checks and the record scripts act inside
// that operation.

#include <memory>

#include "api/app.hpp"
#include "api/http/router.hpp"

namespace api::data {

// The data routes, to be merged into the app's router.
http::Router routes(std::shared_ptr<AppState> state);

// GET "/api/data/{table}": a page of records (`ListParams`; "via" unused).
http::Task<http::Response> list(std::shared_ptr<AppState> state, http::Request& request);
// POST "/api/query/{table}": a page for a whole list query in the body.
http::Task<http::Response> query(std::shared_ptr<AppState> state, http::Request& request);
// POST "/api/aggregate/{table}": the groups of an aggregate query.
http::Task<http::Response> aggregate(std::shared_ptr<AppState> state, http::Request& request);
// GET "/api/data/{table}/{id}": one record.
http::Task<http::Response> read(std::shared_ptr<AppState> state, http::Request& request);
// GET "/api/data/{table}/{id}/related/{other}": the records of `other` whose
// relation "via" links to the record; "via" is required.
http::Task<http::Response> related(std::shared_ptr<AppState> state, http::Request& request);
// POST "/api/data/{table}": 201 with the created record.
http::Task<http::Response> create(std::shared_ptr<AppState> state, http::Request& request);
// PATCH "/api/data/{table}/{id}": 200 with the record after the change.
http::Task<http::Response> update(std::shared_ptr<AppState> state, http::Request& request);
// DELETE "/api/data/{table}/{id}": 204 with no body.
http::Task<http::Response> delete_(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::data
