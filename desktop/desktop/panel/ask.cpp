/*
 * Sends a panel request to the handler named by its "command" text, and gives handlers the readers
 * for a request's fields. The rows of the three groups are gathered once into one sorted table,
 * which is then searched by halving. The readers for text, flags and lists treat a value of the
 * wrong type as absent, while the number readers answer with an error the caller words.
 */
#include "desktop/panel/ask.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "desktop/panel/account_requests.hpp"
#include "desktop/panel/history.hpp"
#include "desktop/panel/publishing.hpp"
#include "velmo_core/broken.hpp"

namespace desktop::panel {

namespace vc = velmo_core;

namespace {

// The groups of rows, one per area of the panel.
std::array<std::span<const Row>, 3> row_groups() {
  // The table keeps pointers to these rows, so each group must live as long as the program.
  return {{
      history_rows(),
      publishing_rows(),
      account_rows(),
  }};
}

// By length in bytes, then by the bytes.
bool ask_before(std::string_view a, std::string_view b) {
  // Length decides first, so "signOut" (7 bytes) comes before "settings" (8). The sort and the
  // search must both use this order, or rows would be missed.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

const std::vector<const Row*>& ask_table() {
  // Built on the first call; the language guarantees that this happens once, even with several
  // threads calling.
  static const std::vector<const Row*> table = [] {
    std::vector<const Row*> rows;
    for (auto group : row_groups()) {
      for (const auto& row : group) rows.push_back(&row);
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row* a, const Row* b) { return ask_before(a->name, b->name); });
    // After sorting, equal names are neighbours, so comparing adjacent rows finds every duplicate.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      vc::expect(rows[i - 1]->name != rows[i]->name, "a studio request has one row");
    }
    return rows;
  }();
  return table;
}

const Row* ask_find(std::string_view name) {
  const auto& table = ask_table();
  auto at = std::lower_bound(table.begin(), table.end(), name,
                             [](const Row* row, std::string_view n) { return ask_before(row->name, n); });
  // The search gives the first row not before `name`, which may be a different one, hence the
  // second test.
  if (at == table.end() || (*at)->name != name) return nullptr;
  return *at;
}

// The result points into `request` and is valid only while that lives unchanged.
const Json* member(const Json& request, std::string_view key) {
  if (!request.is_object()) return nullptr;
  auto at = request.find(key);
  return at == request.end() ? nullptr : &*at;
}

}  // namespace

vc::runtime::Task<Answer> ask(App app, std::string id, Json request) {
  // Copied out before `request` is moved into the handler. A missing command is looked up as an
  // empty name.
  const std::string name = text_of(request, "command").value_or("");
  const Row* row = ask_find(name);
  if (!row) co_return vc::err("Velmo Studio has no command \u201c" + name + "\u201d");
  co_return co_await row->handler(std::move(app), std::move(id), std::move(request));
}

std::vector<std::string_view> names() {
  std::vector<std::string_view> out;
  for (const Row* row : ask_table()) out.push_back(row->name);
  return out;
}

std::optional<std::string> text_of(const Json& request, std::string_view key) {
  const Json* m = member(request, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool flag_of(const Json& request, std::string_view key) {
  const Json* m = member(request, key);
  // The number 1 and the text "true" both count as false.
  return m && m->is_boolean() && m->get<bool>();
}

std::vector<std::string> list_of(const Json& request, std::string_view key) {
  std::vector<std::string> out;
  const Json* m = member(request, key);
  if (!m || !m->is_array()) return out;
  // Entries that aren't text are skipped without an error: ["a", 3, "b"] gives "a" and "b".
  for (const auto& e : *m) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> roles_of(const Json& request) { return list_of(request, "roles"); }

namespace {

// A non-negative JSON integer (never one written with a fraction) up to `most`.
std::optional<std::uint64_t> whole_of(const Json& request, std::string_view key,
                                      std::uint64_t most) {
  const Json* m = member(request, key);
  if (!m) return std::nullopt;
  std::uint64_t n = 0;
  if (m->is_number_unsigned()) {
    n = m->get<std::uint64_t>();
  } else if (m->is_number_integer()) {
    const auto signed_n = m->get<std::int64_t>();
    if (signed_n < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(signed_n);
  } else {
    return std::nullopt;
  }
  // Compared before the callers narrow the value: 4294967296 is refused by `number_of` instead of
  // wrapping round to 0.
  if (n > most) return std::nullopt;
  return n;
}

}  // namespace

// The description is the whole error text, the same for a missing, negative, fractional or too
// large value.
vc::Result<std::uint32_t, std::string> number_of(const Json& request, std::string_view key,
                                                 std::string_view description) {
  auto n = whole_of(request, key, std::numeric_limits<std::uint32_t>::max());
  if (!n) return vc::err(std::string(description));
  return static_cast<std::uint32_t>(*n);
}

vc::Result<std::size_t, std::string> index_of(const Json& request, std::string_view key,
                                              std::string_view description) {
  auto n = whole_of(request, key, std::numeric_limits<std::size_t>::max());
  if (!n) return vc::err(std::string(description));
  return static_cast<std::size_t>(*n);
}

}  // namespace desktop::panel
