#pragma once
// CEL text to syntax tree. Recursive descent over the whole CEL grammar;
// nesting is capped so no input can exhaust the stack, and so is the length
// of the text. Stateless; any thread may call it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/cel/ast.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core::cel {

// A parse error: what is wrong and where, line from 1 and column from 1
// (counted in code points).
struct ParseError {
  std::string message;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::uint32_t offset = 0;  // code points from the start of the text
};

struct ParseOptions {
  std::uint32_t max_depth = 100;  // nesting of brackets, calls and operators
  std::uint32_t max_code_points = 100'000;
};

// The tree of `text`, or its errors (at least one; parsing stops at the
// first, so there is exactly one).
Result<std::shared_ptr<const Ast>, std::vector<ParseError>> parse(std::string_view text,
                                                                  const ParseOptions& options = {});

// "line:column: message" for each error, one a line.
std::string describe(const std::vector<ParseError>& errors);

}  // namespace velmo_core::cel
