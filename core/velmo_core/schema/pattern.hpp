#pragma once
// A regular expression of a schema (`pattern`, `patternProperties`), in the
// ECMA-262 dialect that schemas are written in, run by PCRE2 in UTF mode.
// It is compiled once; every match runs under limits, so that a hostile
// pattern ends in a failed match instead of a hung run.

#include <memory>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"

namespace velmo_core::schema {

class Pattern {
 public:
  enum class Match { yes, no, limit };

  // Compiles `source`; on failure the message says where and why.
  static Result<Pattern, std::string> compile(std::string_view source);

  // Searches the UTF-8 `subject` for a match anywhere (patterns are not
  // anchored). `limit` when the match ran out of its limits, or the subject
  // is not UTF-8.
  Match search(std::string_view subject) const;

  const std::string& source() const { return source_; }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
  std::string source_;
};

}  // namespace velmo_core::schema
