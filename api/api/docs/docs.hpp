#pragma once
// The studio's own documentation, carried inside the program: an ordered
// table of Markdown pages, read by name and searched by section. The pages
// are fixed when the program is built; every operation here is a pure
// function over them, takes no lock, keeps nothing between calls and never
// fails, so any thread may call any of them at any time.
//
// A page's first line is its title line ("# " and the title); its sections
// start at "## " lines (deeper headings are text of their section); it
// links to other pages as "<name>.md" or "<name>.md#<slug>", which `get`
// takes as they stand.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/json/value.hpp"

namespace api::docs {

struct Page {
  std::string_view name;
  std::string_view text;
};

// Every page, in the order searches visit them (which breaks their ties)
// and callers list them; "index" first.
extern const std::span<const Page> PAGES;

// One section of a page: the part before the first heading has none.
struct Section {
  // The rest of the "## " line, untrimmed.
  std::optional<std::string> heading;
  // The section's lines, each with its "\n".
  std::string body;

  bool operator==(const Section&) const = default;
};

// The text of the page a name designates: cut at its first "#", then
// stripped of every trailing ".md", then equal byte for byte to a page's
// name. Nothing for any other name.
std::optional<std::string_view> get(std::string_view name);

// The rest of the first line after "# ", when it begins so.
std::optional<std::string_view> title(std::string_view text);

// The sections in page order, the title line skipped; never empty (the
// first has no heading, and its body may be empty).
std::vector<Section> sections(std::string_view text);

// The heading's alphanumeric runs (letters and digits of any script),
// lower-cased and joined by "-": "Who's in?" is "who-s-in".
std::string slug(std::string_view heading);

// The section's first non-blank line holding any of the (lower-case)
// terms, else its first non-blank line, trimmed; cut after 240 characters
// with "…" appended. "" for a body without a non-blank line.
std::string excerpt(std::string_view body, std::span<const std::string> terms);

// The sections that match the query's words best, at most `limit` of them,
// each {"id", "page", "title", "section", "excerpt"}; an empty list when no
// section matches. Each call reads every page afresh.
std::vector<velmo_core::json::Value> search(std::string_view query, std::size_t limit);
// The same over another table of pages.
std::vector<velmo_core::json::Value> search(std::span<const Page> pages, std::string_view query,
                                            std::size_t limit);

// The most terms a query is searched for; the words after them are passed
// over, so that a query of megabytes costs what a long question does.
inline constexpr std::size_t max_terms = 64;

// The query's terms: its words of three characters or more, lower-cased,
// stop words left out, each stemmed; in the query's order, repeats kept;
// the first `max_terms` of them.
std::vector<std::string> terms(std::string_view query);

}  // namespace api::docs
