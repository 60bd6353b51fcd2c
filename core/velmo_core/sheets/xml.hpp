#pragma once
// XML parts of workbook packages, read with orcus's SAX parser. Elements and
// attributes are seen by their local names (the prefix is kept for the rare
// attribute whose local name two vocabularies share). A document type
// declaration refuses the part, so no entity is ever defined, let alone
// expanded; only the five predefined entities and character references are
// decoded, and a character reference that names no character (past
// U+10FFFF, a surrogate, or not plain digits) refuses the part before the
// parser sees it: orcus aborts the process on the first kind.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/result.hpp"

namespace velmo_core::sheets::xml {

struct Attribute {
  std::string_view prefix;
  std::string_view name;
  std::string_view value;
};

class Attributes {
 public:
  // The value of the attribute with this local name (the first one), or "".
  std::string_view get(std::string_view name) const {
    for (const Attribute& a : list_) {
      if (a.name == name) return a.value;
    }
    return {};
  }
  std::string_view get(std::string_view prefix, std::string_view name) const {
    for (const Attribute& a : list_) {
      if (a.name == name && a.prefix == prefix) return a.value;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const Attribute& a : list_) {
      if (a.name == name) return true;
    }
    return false;
  }
  const std::vector<Attribute>& list() const { return list_; }

  // For the parser's adapter.
  void clear() {
    list_.clear();
    copies_.clear();
  }
  void add(std::string_view prefix, std::string_view name, std::string_view value, bool transient) {
    if (transient) value = copies_.emplace_back(value);
    list_.push_back({prefix, name, value});
  }

 private:
  std::vector<Attribute> list_;
  std::deque<std::string> copies_;
};

// What a part's reader implements. Thrown Stop ends the parse early without
// an error (the reader has what it needs).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void open(std::string_view name, const Attributes& attributes) = 0;
  virtual void close(std::string_view name) = 0;
  virtual void text(std::string_view) {}
};

struct Stop {};
// Thrown by a handler to fail the parse with its own sentence.
struct Refused {
  std::string why;
};

struct Failure {
  std::string why;  // the parser's, the handler's or the check's text
  // Refused before parsing: the part holds what no reader may be handed,
  // which makes the sheet unreadable whichever part it is.
  bool refused = false;
};

// Parses a whole part.
Result<void, Failure> parse(std::string_view xml, Handler& handler);

// The first character reference of `xml` that names no Unicode scalar
// value ("a character reference names no character: &#x110000;"), if any.
std::optional<std::string> unreadable_reference(std::string_view xml);

}  // namespace velmo_core::sheets::xml
