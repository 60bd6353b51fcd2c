#pragma once
// A cell of a read sheet as the value of one field: read in the forms people
// type into spreadsheets (currency signs, grouping, decimal commas, day-first
// dates, yes/no words in English and French, option labels).

#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/json/value.hpp"
#include "velmo_core/model/data.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets {

// None when the cell is empty (the field is left out); otherwise the value
// the store takes, or one sentence naming the cell's text and the expected
// form.
std::optional<Result<json::Value, std::string>> value_for(const model::FieldType& type,
                                                          const Cell& cell);

// Each reader trims Unicode white space first and reports none rather than
// failing.
// A number a person typed; never infinite or not-a-number.
std::optional<double> number(std::string_view text);
// A calendar date (ISO, or day, month and year in that order), as YYYY-MM-DD.
std::optional<std::string> date(std::string_view text);
// A date and time, as UTC ISO text with whole seconds and a trailing Z.
std::optional<std::string> moment(std::string_view text);
// A yes/no word.
std::optional<bool> boolean(std::string_view text);

namespace detail {
// Unicode white space, without a property lookup for ASCII.
bool space(char32_t c);
// The text without Unicode white space at either end.
std::string_view trimmed(std::string_view s);
}  // namespace detail

}  // namespace velmo_core::sheets
