#pragma once
// XML parts of workbook packages, read with expat as their bytes come: the
// parser is made for hostile input, keeps only the token it is in, reads
// UTF-8, UTF-16 and Latin-1 parts alike and hands every text over as UTF-8
// with its line ends made LF. Elements and attributes are seen by their
// local names (the prefix is kept for the rare attribute whose local name
// two vocabularies share). A document type declaration refuses the part, so
// no entity is ever defined, let alone expanded, and nothing outside the
// part is ever loaded; only the five predefined entities and character
// references are decoded. A character reference that names no character
// (past U+10FFFF, a surrogate, or not plain digits) refuses the part in
// words of its own, before the parser sees it.

#include <deque>
#include <memory>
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

// A part parsed piece by piece as it is read: each piece may end anywhere,
// inside a tag or a character included. The first failure ends the parse;
// later calls give it again.
class Parser {
 public:
  explicit Parser(Handler& handler);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next bytes of the part, `last` with its final ones (which may be
  // none). True when the handler stopped the parse: no more is wanted.
  Result<bool, Failure> feed(std::string_view bytes, bool last);
  // Whether the last feed ended inside a token the parser still holds:
  // the next piece should be larger, so a long token is not scanned anew
  // for every small piece.
  bool waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a whole part.
Result<void, Failure> parse(std::string_view xml, Handler& handler);

// Finds the first character reference that names no Unicode scalar value
// ("a character reference names no character: &#x110000;") in bytes seen
// piece by piece: a reference may run across pieces.
class ReferenceCheck {
 public:
  std::optional<std::string> feed(std::string_view bytes);

 private:
  bool amp_ = false;  // the last byte seen was "&"
  bool in_ = false;   // between "&#" and the next ";"
  bool hex_ = false, bad_ = false, cut_ = false;
  std::size_t length_ = 0;  // of the body so far
  std::uint32_t value_ = 0;
  std::string shown_;
};

}  // namespace velmo_core::sheets::xml
