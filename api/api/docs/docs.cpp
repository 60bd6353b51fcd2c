// Search works afresh from the constant pages at every call: they are a few
// tens of kilobytes, and a search that keeps no index has no state to share
// or to go stale.

#include "api/docs/docs.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>

#include "velmo_core/text.hpp"

namespace api::docs {

namespace vc = velmo_core;
using vc::json::Value;

namespace {

// Lines end at "\n" (a "\r" before it is not theirs); a final "\n" starts
// no empty last line.
template <class Each>
void docs_each_line(std::string_view text, Each each) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    start = end + 1;
  }
}

std::string_view docs_first_line(std::string_view text) {
  std::string_view out;
  bool seen = false;
  docs_each_line(text, [&](std::string_view line) {
    if (!seen) out = line;
    seen = true;
  });
  return out;
}

// Letters and digits of any script.
bool docs_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(u)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Hands each alphanumeric run of the text to `each`, in order, until it
// answers false.
template <class Each>
void docs_each_word(std::string_view text, Each each) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!docs_alphanumeric(vc::text::next_code_point(text, i))) {
      if (at > start && !each(text.substr(start, at - start))) return;
      start = i;
    }
  }
  if (text.size() > start) each(text.substr(start));
}

// The text's alphanumeric runs, lower-cased, in order.
std::vector<std::string> docs_words(std::string_view text) {
  std::vector<std::string> out;
  docs_each_word(text, [&](std::string_view word) {
    out.push_back(vc::text::lower(word));
    return true;
  });
  return out;
}

constexpr std::array<std::string_view, 20> docs_stop_words = {
    "the",  "and",  "for",  "you",  "how",  "why",  "who",  "can",   "are",   "not",
    "your", "what", "when", "does", "with", "this", "that", "where", "which", "there"};

constexpr std::array<std::string_view, 7> docs_suffixes = {"ing", "ions", "ion", "es",
                                                           "ed",  "s",    "e"};

// The first suffix whose removal leaves four characters or more comes off,
// and no other.
std::string docs_stem(std::string word) {
  for (std::string_view suffix : docs_suffixes) {
    if (word.size() < suffix.size() || !std::string_view(word).ends_with(suffix)) continue;
    const std::string_view rest(word.data(), word.size() - suffix.size());
    if (vc::text::code_points(rest) >= 4) return std::string(rest);
  }
  return word;
}

// Non-overlapping occurrences, counted from the left.
std::size_t docs_hits(std::string_view text, std::string_view term) {
  std::size_t n = 0;
  for (std::size_t at = text.find(term); at != std::string_view::npos;
       at = text.find(term, at + term.size())) {
    ++n;
  }
  return n;
}

// One section as search sees it.
struct DocsVisit {
  std::string_view page;
  std::string_view title;
  Section section;
  std::string head;  // the title, a space and the heading, lower-cased
  std::string body;  // the body, lower-cased
};

}  // namespace

std::optional<std::string_view> get(std::string_view name) {
  name = name.substr(0, name.find('#'));
  while (name.ends_with(".md")) name.remove_suffix(3);
  for (const Page& page : PAGES) {
    if (page.name == name) return page.text;
  }
  return std::nullopt;
}

std::optional<std::string_view> title(std::string_view text) {
  std::string_view line = docs_first_line(text);
  if (!line.starts_with("# ")) return std::nullopt;
  return line.substr(2);
}

std::vector<Section> sections(std::string_view text) {
  std::vector<Section> out(1);
  bool title_line = true;
  docs_each_line(text, [&](std::string_view line) {
    if (title_line) {
      title_line = false;
    } else if (line.starts_with("## ")) {
      out.push_back(Section{std::string(line.substr(3)), {}});
    } else {
      out.back().body.append(line).push_back('\n');
    }
  });
  return out;
}

std::string slug(std::string_view heading) {
  std::string out;
  for (const std::string& word : docs_words(heading)) {
    if (!out.empty()) out.push_back('-');
    out += word;
  }
  return out;
}

std::string excerpt(std::string_view body, std::span<const std::string> terms) {
  std::optional<std::string_view> first, chosen;
  docs_each_line(body, [&](std::string_view line) {
    if (chosen || vc::text::trim(line).empty()) return;
    if (!first) first = line;
    const std::string lowered = vc::text::lower(line);
    for (const std::string& term : terms) {
      if (lowered.find(term) != std::string::npos) {
        chosen = line;
        return;
      }
    }
  });
  if (!chosen) chosen = first;
  if (!chosen) return "";
  const std::string_view line = vc::text::trim(*chosen);
  std::size_t at = 0;
  for (std::size_t n = 0; n < 240 && at < line.size(); ++n) vc::text::next_code_point(line, at);
  if (at == line.size()) return std::string(line);
  return std::string(line.substr(0, at)) + "…";
}

std::vector<std::string> terms(std::string_view query) {
  std::vector<std::string> out;
  // The query is read only as far as its terms go: the rest of a text of
  // megabytes is never split.
  docs_each_word(query, [&](std::string_view run) {
    std::string word = vc::text::lower(run);
    if (vc::text::code_points(word) < 3) return true;
    if (std::find(docs_stop_words.begin(), docs_stop_words.end(), word) != docs_stop_words.end())
      return true;
    out.push_back(docs_stem(std::move(word)));
    return out.size() < max_terms;
  });
  return out;
}

std::vector<Value> search(std::string_view query, std::size_t limit) {
  return search(PAGES, query, limit);
}

std::vector<Value> search(std::span<const Page> pages, std::string_view query, std::size_t limit) {
  const std::vector<std::string> wanted = terms(query);
  if (wanted.empty() || limit == 0) return {};
  // Each term is counted once; a repeated one still adds its weight as often
  // as the query repeats it, in the query's order, so the scores are those
  // of every term taken in turn.
  std::vector<std::string> distinct;
  std::vector<std::size_t> term_of(wanted.size());
  for (std::size_t t = 0; t < wanted.size(); ++t) {
    auto found = std::find(distinct.begin(), distinct.end(), wanted[t]);
    term_of[t] = static_cast<std::size_t>(found - distinct.begin());
    if (found == distinct.end()) distinct.push_back(wanted[t]);
  }

  std::vector<DocsVisit> corpus;
  for (const Page& page : pages) {
    const std::string_view name = page.name;
    const std::string_view heading = title(page.text).value_or(name);
    for (Section& s : sections(page.text)) {
      std::string head = vc::text::lower(std::string(heading) + " " + s.heading.value_or(""));
      std::string body = vc::text::lower(s.body);
      corpus.push_back(DocsVisit{name, heading, std::move(s), std::move(head), std::move(body)});
    }
  }

  // hits[d][s]: the weighted count of distinct term d in section s, its
  // head counting three times.
  std::vector<std::vector<std::size_t>> hits(distinct.size(),
                                             std::vector<std::size_t>(corpus.size()));
  std::vector<double> weights(distinct.size());
  const double sections_count = static_cast<double>(corpus.size());
  for (std::size_t t = 0; t < distinct.size(); ++t) {
    std::size_t df = 0;
    for (std::size_t s = 0; s < corpus.size(); ++s) {
      const std::size_t head = docs_hits(corpus[s].head, distinct[t]);
      const std::size_t body = docs_hits(corpus[s].body, distinct[t]);
      hits[t][s] = 3 * head + body;
      if (head + body > 0) ++df;
    }
    weights[t] = std::log((sections_count + 1.0) / (static_cast<double>(df) + 1.0));
  }

  struct DocsScore {
    double score;
    std::size_t at;
  };
  std::vector<DocsScore> kept;
  for (std::size_t s = 0; s < corpus.size(); ++s) {
    double score = 0;
    for (std::size_t t = 0; t < wanted.size(); ++t) {
      const std::size_t d = term_of[t];
      score += weights[d] * static_cast<double>(hits[d][s]);
    }
    if (score > 0) kept.push_back({score, s});
  }
  // Equal scores keep the order of the visit: pages in table order, then
  // sections in page order.
  std::stable_sort(kept.begin(), kept.end(), [](const DocsScore& a, const DocsScore& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  if (kept.size() > limit) kept.resize(limit);

  std::vector<Value> out;
  out.reserve(kept.size());
  for (const DocsScore& k : kept) {
    const DocsVisit& v = corpus[k.at];
    Value result = Value::object();
    result["id"] = v.section.heading ? std::string(v.page) + "#" + slug(*v.section.heading)
                                     : std::string(v.page);
    result["page"] = std::string(v.page);
    result["title"] = std::string(v.title);
    result["section"] = v.section.heading ? Value(*v.section.heading) : Value();
    result["excerpt"] = excerpt(v.section.body, distinct);
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace api::docs
