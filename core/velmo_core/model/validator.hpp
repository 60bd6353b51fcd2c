#pragma once
// The one compiled validator of the app schema, shared by the whole process.
// It is built on first use from the embedded schema text, by exactly one
// thread while any other waits, and never rebuilt or freed. A schema that
// fails to read or compile is a broken build: the task stops with "the
// schema is JSON" or "the schema is a valid JSON Schema".

#include "velmo_core/schema/validator.hpp"

namespace velmo_core::model::validator {

class Cell {
 public:
  const schema::Validator& get() const;
  const schema::Validator* operator->() const { return &get(); }
  const schema::Validator& operator*() const { return get(); }
};

inline constexpr Cell VALIDATOR{};

}  // namespace velmo_core::model::validator
