/*
 * Turns what a user typed and attached into the content blocks of one message to the model.
 * UserTurn::make checks the number and joint size of the files before decoding any, then takes
 * them one by one: it picks a kind from type and extension, decodes, applies that kind's limit and
 * makes the block. Images and PDFs travel on in the base64 they came in, while texts and
 * spreadsheets go as plain text. The first file that fails refuses the whole turn; the typed
 * message comes after the files.
 */
#include "api/agent/turns.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "velmo_core/base64.hpp"
#include "velmo_core/sheets/sheet.hpp"
#include "velmo_core/sheets/write_csv.hpp"
#include "velmo_core/text.hpp"

namespace api::agent {

namespace vc = velmo_core;

namespace {

enum class FileKind { image, pdf, text, spreadsheet };

// For a spreadsheet media_type is text/csv, which goes into the turn's list of attached files; its
// block says text/plain.
struct TakenAs {
  FileKind kind;
  const char* media_type;
};

// The part after the last dot, A-Z made lower case; "" without one.
std::string extension_of(std::string_view name) {
  // "Plan.v2.CSV" gives "csv"; "notes." and "README" both give "".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string out(name.substr(dot + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first row that holds decides; the panel's type is compared exactly.
std::optional<TakenAs> taken_as(std::string_view type, std::string_view ext) {
  // The order matters where type and extension disagree: "application/pdf" named a.md is a PDF,
  // while "text/plain" named a.xlsx is a spreadsheet, as the text/ row comes last.
  if (type == "image/png" || ext == "png") return TakenAs{FileKind::image, "image/png"};
  if (type == "image/jpeg" || ext == "jpeg" || ext == "jpg") {
    return TakenAs{FileKind::image, "image/jpeg"};
  }
  if (type == "image/gif" || ext == "gif") return TakenAs{FileKind::image, "image/gif"};
  if (type == "image/webp" || ext == "webp") return TakenAs{FileKind::image, "image/webp"};
  if (type == "application/pdf") return TakenAs{FileKind::pdf, "application/pdf"};
  if (ext == "md") return TakenAs{FileKind::text, "text/plain"};
  if (ext == "pdf") return TakenAs{FileKind::pdf, "application/pdf"};
  if (ext == "xls" || ext == "ods") return TakenAs{FileKind::spreadsheet, "text/csv"};
  if (ext == "txt" || ext == "csv" || ext == "tsv") return TakenAs{FileKind::text, "text/plain"};
  if (ext == "xlsx") return TakenAs{FileKind::spreadsheet, "text/csv"};
  if (ext == "json") return TakenAs{FileKind::text, "text/plain"};
  if (type == "application/json") return TakenAs{FileKind::text, "text/plain"};
  if (type.starts_with("text/")) return TakenAs{FileKind::text, "text/plain"};
  return std::nullopt;
}

// The megabytes are only for the message and are passed apart from the limit the caller tests, so
// the two must change together. 6291456 bytes read as 6.0 MB.
std::string too_big(std::string_view name, std::size_t bytes, int megabytes) {
  return fmt::format("{} is {:.1f} MB: Velmo takes {} MB at most for it", name,
                     static_cast<double>(bytes) / 1048576.0, megabytes);
}

// An object with room for its members from the start: its map is a vector
// whose keys are const, so growing it would copy every member made so far,
// megabytes of a file's text included.
vc::json::Value object_with_room(std::size_t members) {
  // The count must cover every member the caller adds, or one more brings the copying back.
  vc::json::Value out = vc::json::Value::object();
  static_cast<vc::json::Value::object_t::Container&>(out.get_ref<vc::json::Value::object_t&>())
      .reserve(members);
  return out;
}

// {"type", "source": {"type", "media_type", "data"}} and the title, if any.
vc::json::Value file_block(const char* block_type, const char* source_type,
                           const char* media_type, std::string data,
                           std::optional<std::string_view> title) {
  vc::json::Value source = object_with_room(3);
  source["type"] = source_type;
  source["media_type"] = media_type;
  source["data"] = std::move(data);
  vc::json::Value block = object_with_room(3);
  block["type"] = block_type;
  block["source"] = std::move(source);
  if (title) block["title"] = *title;
  return block;
}

// The file's text as the model reads it; a spreadsheet becomes CSV.
vc::Result<std::string, std::string> text_of(FileKind kind, const std::string& bytes,
                                             std::string_view name) {
  // Bytes that aren't UTF-8 are replaced, not refused, so a text in another encoding still gets
  // through, with marks in it.
  if (kind == FileKind::text) return vc::text::valid_or_replaced(bytes);
  auto sheet = vc::sheets::read(bytes, name);
  if (!sheet) return vc::err(std::string(name) + ": " + sheet.error());
  std::string csv = vc::text::valid_or_replaced(vc::sheets::write_csv(sheet->headers, sheet->rows));
  // The byte-order mark is for spreadsheet programs, not for the model.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  // Counts all leading marks of three bytes each, so two in a row give 6 and a single erase drops
  // both.
  std::size_t start = 0;
  while (std::string_view(csv).substr(start).starts_with(bom)) start += bom.size();
  csv.erase(0, start);
  return csv;
}

}  // namespace

vc::Result<UserTurn, std::string> UserTurn::make(std::string_view message,
                                                 std::vector<Attachment> attachments) {
  if (attachments.size() > files_at_most) {
    return vc::err(
        fmt::format("at most {} files a message: send the others in another one", files_at_most));
  }
  std::size_t total = 0;
  // Adds up the base64 lengths, which are known without decoding, so an oversized message is
  // refused cheaply.
  for (const Attachment& a : attachments) total += a.data.size();
  if (total > base64_at_most) {
    return vc::err(
        fmt::format("these files are {} MB together, more than a message takes ({} MB)",
                    static_cast<std::uint64_t>(static_cast<unsigned __int128>(total) * 3 / 4194304),
                    base64_at_most / 4 * 3 / 1048576));
  }
  UserTurn turn;
  for (Attachment& a : attachments) {
    // Trimmed before the extension is taken, so "plan.csv " still counts as csv.
    const std::string name(vc::text::trim(a.name));
    const auto as = taken_as(a.type, extension_of(name));
    if (!as) {
      return vc::err(name + ": Velmo reads images (PNG, JPEG, GIF, WebP), PDFs, CSV and Excel " +
                     "files, and texts");
    }
    std::uint64_t size = 0;
    vc::json::Value block;
    {
      // The only decoded copy of a file, dropped once its block is made.
      auto bytes = vc::base64::decode(a.data);
      if (!bytes) return vc::err(name + " couldn't be read");
      size = bytes->size();
      switch (as->kind) {
        case FileKind::image:
          if (size > image_at_most) return vc::err(too_big(name, size, 5));
          // The base64 is moved on as it came; decoding served to prove it readable and to measure
          // it.
          block = file_block("image", "base64", as->media_type, std::move(a.data), std::nullopt);
          break;
        case FileKind::pdf:
          if (size > pdf_at_most) return vc::err(too_big(name, size, 10));
          block = file_block("document", "base64", as->media_type, std::move(a.data), name);
          break;
        case FileKind::text:
        case FileKind::spreadsheet: {
          auto text = text_of(as->kind, *bytes, name);
          if (!text) return vc::err(std::move(text).error());
          // Counts characters and not bytes, and for a spreadsheet those of the CSV made from it,
          // not of the file.
          if (vc::text::code_points(*text) > text_at_most) {
            return vc::err(fmt::format(
                "{} is too long: Velmo reads {} characters of a text at most", name, text_at_most));
          }
          block = file_block("document", "text", "text/plain", std::move(text).value(), name);
          break;
        }
      }
    }
    turn.content.push_back(std::move(block));
    // Holds the decoded size, in the same order as the file blocks in content.
    turn.attached.push_back({name, as->media_type, size});
  }
  const std::string_view said = vc::text::trim(message);
  if (!said.empty()) {
    vc::json::Value text = vc::json::Value::object();
    text["type"] = "text";
    text["text"] = said;
    turn.content.push_back(std::move(text));
  }
  // A message of spaces alone counts as nothing said, but files without any words are enough.
  if (turn.content.empty()) return vc::err(std::string("say something to Velmo"));
  return turn;
}

}  // namespace api::agent

namespace velmo_core::json {

// All three members must be present, though they may be empty: make deals with an empty type by
// going by the extension.
void Read<api::agent::Attachment>::read(Reader& r, api::agent::Attachment& out) {
  r.record("Attachment", Unknown::refuse, required("name", out.name), required("type", out.type),
           required("data", out.data));
}

}  // namespace velmo_core::json
