#pragma once
// A JSON Schema (draft 2020-12) validator. A schema document is compiled
// once into a Validator, which then checks any number of instances, from
// any number of threads at once (it is immutable after compiling).
//
// What it covers: the core vocabulary (`$id`, `$ref`, `$defs`, `$anchor`,
// `$dynamicRef`/`$dynamicAnchor`, `$vocabulary` of a meta-schema), the
// applicators, `unevaluatedItems`/`unevaluatedProperties`, and the
// validation vocabulary; `pattern` is ECMA-262 on PCRE2; lengths count code
// points; `format`, `content*`, titles and the like are annotations only.
//
// Nothing is fetched: a `$ref` reaches the schema's own resources, the
// documents handed in `Options::documents` and the built-in 2020-12
// meta-schemas. A reference to anything else is a compile error.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::schema {

// One way an instance fails its schema.
struct Error {
  std::string instance;  // JSON pointer (RFC 6901) of the failing value, "" for the root
  std::string keyword;   // JSON pointer of the keyword in the schema, through references
  std::string message;   // a sentence for the person who wrote the instance
};

// A schema that can't be compiled.
struct CompileError {
  std::string location;  // absolute URI with a JSON-pointer fragment of the faulty keyword
  std::string message;
  // "{message} (at {location})"
  std::string text() const;
};

struct Options {
  // Further documents that references may reach, by absolute URI (without
  // fragment), as if they had been fetched from there.
  std::shared_ptr<const std::map<std::string, json::Value>> documents;
  // The base URI of a schema without `$id` of its own.
  std::string base = "https://velmo.invalid/schema.json";
};

class Validator {
 public:
  static Result<Validator, CompileError> compile(const json::Value& schema,
                                                 const Options& options = {});

  // Whether the instance is valid; stops at the first failure.
  bool valid(const json::Value& instance) const;

  // The instance's errors, in the order of the instance's document (a
  // value's own errors before those of its members), at most `limit`.
  std::vector<Error> validate(const json::Value& instance, std::size_t limit = 10'000) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace velmo_core::schema
