#pragma once
// The record triggers a write runs around itself, and the change it hands
// to `after`. The app server implements Triggers by running the app's
// record scripts; the store only calls it.

#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/scripts.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store::records {

struct Written {
  std::string table;
  // Create and update: the record after the write as the caller may read it,
  // or {"id": id}. Delete: the deleted record as `before` left it.
  json::Value record;
  // Update only: the record before it, as the caller could read it.
  std::optional<json::Value> previous;
  model::RecordEvent event = model::RecordEvent::after_create;
  bool operator==(const Written&) const = default;
};

class Triggers {
 public:
  virtual ~Triggers() = default;
  // May change `record` (what is written); an error refuses the write and is
  // answered unchanged.
  virtual Outcome<void> before(const Actor& actor, model::RecordEvent event, std::string_view table,
                               json::Value& record, const std::optional<json::Value>& previous) = 0;
  // The write is committed already: nothing here can undo it.
  virtual void after(const Actor& actor, const Written& change) = 0;
};

}  // namespace velmo_core::store::records
