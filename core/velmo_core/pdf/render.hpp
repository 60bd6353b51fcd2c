#pragma once
// The pdf.render builtin: a script's template and JSON data become a PDF in
// one of its file areas. Checks run on the caller's task, before any turn is
// taken; the definition read and the typesetting run on the blocking pool,
// the typesetting itself in a capped worker. The file is replaced whole:
// a failure at any point leaves the old one as it was.

#include <string>
#include <string_view>

#include "velmo_core/builtins/call.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/pdf/turns.hpp"

namespace velmo_core::builtins::pdf {

struct Request {
  std::string template_name;
  json::Value data;  // null when absent
  std::string to;
};

inline constexpr std::size_t kMaxData = 4'194'304;

// How long a call waits for each stage; tests shorten them.
struct Waits {
  std::chrono::seconds turn{30};
  std::chrono::seconds typeset{30};
  std::chrono::seconds answer{35};
};

// {"path": to, "pages": n}, or the failure of the step.
runtime::Task<store::Outcome<json::Value>> pdf_render(const Call& call, std::string arguments,
                                                      Waits waits = {}, Turns* turns = nullptr);

}  // namespace velmo_core::builtins::pdf

namespace velmo_core::json {
template <>
struct Read<builtins::pdf::Request> {
  static void read(Reader& r, builtins::pdf::Request& out);
};
}  // namespace velmo_core::json
