#pragma once
// What runs inside a record write's transaction: the insert, update and
// delete steps with the checks that must see the row as written (the
// caller's reach and the masked fields), and the change handed to `after`.
// The Store's write methods build the statements and choose the connection
// (Store::writing); these steps only run on the one they are given, so a
// failure here is undone by the transaction around them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/scripts.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/error.hpp"
#include "velmo_core/store/records/sql.hpp"
#include "velmo_core/store/records/target.hpp"
#include "velmo_core/store/records/triggers.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/store/values.hpp"

namespace velmo_core::store::records {

// What a write with a connection answers: the record as the caller may read
// it (or {"id": id}) and, when the actor has triggers, the change for `after`.
struct Saved {
  json::Value record;
  std::optional<Written> written;
};

// not-found "no record {} in `{}`": a text id in double quotes, an integer bare.
Error absent(const values::SqlValue& id, std::string_view table);

// The change for `after`, from copies of the arguments; none when the actor
// has no triggers (nothing would listen).
std::optional<Written> written(const Actor& actor, model::RecordEvent event, std::string_view table,
                               const json::Value& record, std::optional<json::Value> previous);

// The written record must lie within the target's row filter, judged on
// `connection` inside the write: permission-denied "you can't {verb} this
// record: it would be outside the records you may {verb}" otherwise. Runs no
// SQL for a target without a row filter. `verb` is "create" or "change".
Outcome<void> still_allowed(sqlite::Connection& connection, const Target& target,
                            const values::SqlValue& id, std::string_view verb);

// A link a write makes: the linked record's id, and the linked table as the
// writing caller may read it (none: the caller reads none of its records).
// Made only where the caller's reading is bounded: an unbounded reader may
// link to any record, and the database's foreign key says whether it exists.
struct Link {
  std::string field;  // the relation field that holds it
  std::optional<Target> reader;
  values::SqlValue id;
};

// The links among `links` that the record doesn't hold already, read on
// `connection` inside an update before its statement: a link the record
// keeps is none the caller makes, and a form that sends a whole record back
// may carry links to records its caller can't see. Only where `reader` (the
// caller's reading of the table) reaches the record: what a record the
// caller can't read links to is not told by which link passes. Runs no SQL
// without links.
Outcome<std::vector<Link>> new_links(sqlite::Connection& connection, const Target* reader,
                                     const values::SqlValue& id, std::vector<Link> links);

// Each link must reach a record the caller may read, judged on `connection`
// inside the write, after its statement: otherwise conflict in the very
// words of a link to a record that doesn't exist (error.cpp), so that a
// record kept from the caller can't be told from a missing one, nor its ids
// counted by trying them. Runs no SQL without links.
Outcome<void> links_readable(sqlite::Connection& connection, const std::vector<Link>& links);

// How an insert learns the id of its row: from RETURNING "id" (the
// statement ends with it), or, for a statement without RETURNING, the rowid
// of an integer key, or the text id it bound (for an id column that keeps
// text as it is).
enum class NewId { returned, rowid, bound };

// Runs the INSERT and checks the new row (its links, reach, masked fields
// written by `values`); gives the new id. `bound` is the id the statement binds, for
// NewId::bound. An insert that adds no row (a trigger's RAISE(IGNORE), an
// ON CONFLICT IGNORE) is internal "the insert returned no id".
Outcome<values::SqlValue> insert_step(sqlite::Connection& connection, const Sql& statement,
                                      const Target& target, const json::Value& values,
                                      NewId how = NewId::returned,
                                      const values::SqlValue* bound = nullptr,
                                      const std::vector<Link>& links = {});

// Checks the masked fields on the record as it was, runs the UPDATE (or, for
// no values, only checks that the record is within reach) and checks the
// links it makes (`new_links` with `reader`) and that the changed record is
// still within reach. Not-found for a record that no row of the target
// holds; `table` names it in that message.
Outcome<void> update_step(sqlite::Connection& connection, const Sql& statement,
                          const Target& target, const values::SqlValue& id,
                          const json::Value& values, std::string_view table,
                          const std::vector<Link>& links = {}, const Target* reader = nullptr);

// Runs the DELETE; gives the number of rows deleted. Failures come back as
// converted; `linked` words a conflict for the whole write.
Outcome<std::int64_t> delete_step(sqlite::Connection& connection, const Sql& statement);

// A delete's conflict (a foreign key that still points at the record) as
// "other records link to this one: {}"; other errors as they are. Applied to
// the whole transaction, because a deferred foreign key fails only at COMMIT.
Error linked(Error error);

}  // namespace velmo_core::store::records
