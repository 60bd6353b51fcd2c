#include "velmo_core/sheets/write_csv.hpp"

#include <string_view>

namespace velmo_core::sheets {

namespace {

void field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A record of no fields or one empty field would be a blank line, which
// readers skip: it is written as an empty quoted field instead.
template <class Texts>
void record(std::string& out, const Texts& texts) {
  const std::size_t start = out.size();
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += ',';
    first = false;
    field(out, text);
  }
  if (out.size() == start) out += "\"\"";
  out += "\r\n";
}

}  // namespace

std::string write_csv(const std::vector<std::string>& headers,
                      const std::vector<std::vector<Cell>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  record(out, headers);
  std::vector<std::string> texts;
  for (const std::vector<Cell>& row : rows) {
    texts.clear();
    for (const Cell& cell : row) texts.push_back(cell.text());
    record(out, texts);
  }
  return out;
}

}  // namespace velmo_core::sheets
