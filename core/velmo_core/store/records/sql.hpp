#pragma once
// A statement under construction. Values only ever travel as bound
// parameters; the text holds fixed SQL words, numbers, quoted names and the
// SQL of policy filters (which bring their own parameters).

#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/store/error.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/sqlite/connection.hpp"
#include "velmo_core/store/values.hpp"

namespace velmo_core::store::records {

struct Sql {
  std::string text;
  std::vector<values::SqlValue> params;  // in the order of their marks in `text`

  Sql& push(std::string_view part) {
    text += part;
    return *this;
  }
  // A name in double quotes, each inner double quote doubled: the same text
  // as query::quote, written in place.
  Sql& name(std::string_view n) {
    text += '"';
    for (std::size_t at = 0;;) {
      const std::size_t quote = n.find('"', at);
      if (quote == std::string_view::npos) {
        text.append(n.substr(at));
        break;
      }
      text.append(n.substr(at, quote + 1 - at));
      text += '"';
      at = quote + 1;
    }
    text += '"';
    return *this;
  }
  Sql& bind(values::SqlValue value) {
    text += '?';
    params.push_back(std::move(value));
    return *this;
  }
  // A filter's SQL with its parameters, as they come.
  Sql& append(const SqlFilter& filter) {
    text += filter.sql;
    params.insert(params.end(), filter.params.begin(), filter.params.end());
    return *this;
  }

  // Binds `params` by position; a count that differs from the statement's
  // is a failure rather than a silently unbound mark.
  sqlite::Res<void> bind_to(sqlite::Statement& statement) const;
  // The same, with texts and blobs bound where they lie rather than copied:
  // this Sql must then outlive the statement's run.
  sqlite::Res<void> bind_in_place(sqlite::Statement& statement) const;
};

}  // namespace velmo_core::store::records
