/*
 * Builds the request for the typesetting engine's host from an app's templates, and turns its
 * answer into a PDF or into problems placed by file and line. typeset_engine encodes fonts and
 * binaries, puts the data line before each markup file and asks the host; every diagnostic then
 * passes through problem(), which undoes the engine's paths and line numbers. The syntax check
 * takes another road: syntax_all asks for all markup files at once, and check() sorts its findings
 * in with those about Base64, fonts and sample data. Nothing is kept between calls, so what a
 * function needs to know about the files is handed to it each time.
 */
#include "velmo_core/pdf/typeset.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ft2build.h>
#include <unicode/uchar.h>
#include FT_FREETYPE_H

#include "velmo_core/base64.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::builtins::pdf {

namespace {

constexpr std::string_view kWorkspace = "/velmo-templates-in-memory";
constexpr std::string_view kNoPackages =
    "a template uses the files of the app's templates/ folder only: no packages";
constexpr auto kSyntaxDeadline = std::chrono::seconds(10);

// typeset_engine asks this to decide which files get the data line, and problem() asks it to
// decide how lines are counted. Both must use the same test, or lines would be off by one.
bool markup(std::string_view path) {
  return extension(path) == "typ";
}

// The search goes on after the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: it would match everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Package errors of the engine, whatever the package's name.
bool about_packages(std::string_view message) {
  // Only the start of the message counts, so an error that merely quotes such words further on
  // keeps its own text.
  for (std::string_view sign :
       {"package not found", "package found, but version", "failed to download package",
        "failed to decompress package", "failed to load package", "package manifest"}) {
    if (starts_with(message, sign)) return true;
  }
  return false;
}

// Counts the line after a final line break too: "" has 1 line, "a\nb" has 2 and "a\n" also has 2.
std::size_t line_count(std::string_view text) {
  std::size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// The engine's words without the place where it keeps the files.
std::string cleaned(std::string message) {
  // Only the folder's name goes and the slash after it stays, so
  // "/velmo-templates-in-memory/templates/a.png" becomes "/templates/a.png". problems_of looks for
  // paths in that form.
  replace_all(message, ", hints: ", "; ");
  replace_all(message, kWorkspace, "");
  return message;
}

findings::Problem one(std::string file, std::string message) {
  return findings::Problem::error(std::move(file), std::nullopt, std::move(message));
}

Typeset stopped_with(const std::string& main, std::string message) {
  return Typeset{Problems{one(main, std::move(message))}, {}};
}

// Keeps the order of the engine's list; anything but an array gives no problems. `broken` maps the
// path of a binary file to the reason it could not be decoded.
Problems problems_of(const json::Value& list, const std::string& main, const Files& files,
                     const std::map<std::string, std::string>& broken) {
  Problems out;
  if (!list.is_array()) return out;
  for (const auto& d : list) {
    findings::Problem p = problem(d, main, files);
    // A binary file the engine was not given because its Base64 is broken.
    if (d.value("message", std::string()).rfind("file not found", 0) == 0) {
      // The engine can only say that such a file is missing, so the real reason takes the place of
      // its words. The slash before and the parenthesis after the path make the match whole:
      // "templates/a.png" is not found in "/templates/a.png.bak)".
      for (const auto& [path, why] : broken) {
        if (p.message.find("/" + path + ")") != std::string::npos) p.message = why;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// A character as a warning names it: itself and its code point, or the code
// point alone for one that shows nothing (a control, a space, a format mark).
std::string named(std::string_view character) {
  // Only the first code point is read: "é" gives "é (U+00E9)", a space gives "U+0020".
  std::size_t at = 0;
  const char32_t c = text::next_code_point(character, at);
  const std::string code = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
  if (!u_isgraph(static_cast<UChar32>(c))) return code;
  std::string out;
  text::append_utf8(out, c);
  return out + " (" + code + ")";
}

// The warning about the characters no font has, which the PDF shows as empty
// boxes, from the host's "undrawn"; none when there are none.
std::optional<findings::Problem> undrawn(const json::Value& u, const std::string& main) {
  if (!u.is_object()) return std::nullopt;
  // A key that is absent or holds anything but an unsigned number reads as 0, so a partial report
  // from the host still gives a usable warning.
  auto number = [&](std::string_view key) -> std::uint64_t {
    const auto it = u.find(key);
    return it != u.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  constexpr std::string_view remedy = "a font file in the templates/ folder that has ";
  std::vector<std::string> names;
  if (const auto it = u.find("characters"); it != u.end() && it->is_array()) {
    for (const auto& c : *it) {
      // Names at most five characters; the rest show up only in the "and n more" of the message.
      if (c.is_string() && !c.get_ref<const std::string&>().empty() && names.size() < 5)
        names.push_back(named(c.get_ref<const std::string&>()));
    }
  }
  std::string message;
  if (!names.empty()) {
    // Never less than the characters named, so the subtraction below can't wrap around. A count of
    // 8 with five names gives "and 3 more"; a missing count with two names is taken as 2.
    const std::uint64_t count =
        std::max<std::uint64_t>(number("count"), static_cast<std::uint64_t>(names.size()));
    message = "no font of the PDF has " + fmt::format("{}", fmt::join(names, ", "));
    if (count > names.size()) message += fmt::format(" and {} more", count - names.size());
    message += count == 1
                   ? ": it prints as an empty box; " + std::string(remedy) + "it draws it"
                   : ": they print as empty boxes; " + std::string(remedy) + "them draws them";
  } else if (const auto boxes = number("boxes"); boxes > 0) {
    // Without any character to name, the number of boxes is all the warning can tell.
    message = fmt::format(
        "the PDF shows {} empty boxes: no font of the PDF has their characters; {}them draws them",
        boxes, remedy);
  } else {
    return std::nullopt;
  }
  findings::Problem p;
  p.severity = findings::Severity::warning;
  p.file = main;
  p.message = std::move(message);
  return p;
}

}  // namespace

findings::Problem problem(const json::Value& d, const std::string& main, const Files& files) {
  findings::Problem p;
  p.severity = d.value("severity", std::string()) == "warning" ? findings::Severity::warning
                                                               : findings::Severity::error;
  std::string message = d.value("message", std::string());
  std::string path;
  if (d.contains("path") && d["path"].is_string()) path = d["path"].get<std::string>();
  // The workspace goes first and the slashes after it, which leaves the path in the form that keys
  // `files`: "/velmo-templates-in-memory/templates/a.typ" becomes "templates/a.typ".
  if (starts_with(path, kWorkspace)) path.erase(0, kWorkspace.size());
  while (starts_with(path, "/")) path.erase(0, 1);
  bool placed = !path.empty();
  p.file = placed ? path : main;
  // The engine's words are replaced as a whole, and the problem goes to `main` without a line,
  // even when the diagnostic had a place.
  if ((d.contains("package") && d["package"].is_string()) || about_packages(message)) {
    p.message = std::string(kNoPackages);
    p.file = main;
    return p;
  }
  p.message = cleaned(std::move(message));
  if (placed && d.contains("line") && d["line"].is_number_unsigned()) {
    auto line = d["line"].get<std::uint64_t>();
    auto file = files.find(p.file);
    // A line is given only for a file whose text is at hand, since its length is needed to check
    // the number.
    if (file != files.end()) {
      bool prefixed = markup(p.file);
      if (prefixed && line == 0) {
        // The data line: the data did not decode.
        p.file = main;
        p.message = "the template's data: " + p.message;
        return p;
      }
      std::uint64_t number = prefixed ? line : line + 1;
      // A line past the end of the file is left out and the problem keeps its file alone.
      if (number <= line_count(file->second) && number <= UINT32_MAX) {
        p.line = static_cast<std::uint32_t>(number);
      }
    }
  }
  return p;
}

// Input the engine can't use (data that isn't an object, a font that doesn't decode, a bad name
// for `main`) comes back as a Typeset with one problem, before any host is asked. HostFailure is
// kept for the engine's side.
Result<Typeset, HostFailure> typeset_engine(Files files, const std::string& main, json::Value data,
                                            std::optional<process::Duration> deadline) {
  if (data.is_null()) data = json::Value::object();
  if (!data.is_object()) {
    return stopped_with(main,
                        "a template's data is a dict, which it reads as `sys.inputs`: "
                        "`data={\"quote\": quote}`, then `#let quote = sys.inputs.quote`");
  }
  json::Value fonts = json::Value::array();
  for (const auto& [path, text] : files) {
    if (!is_font(path) || !starts_with(path, "templates/")) continue;
    auto bytes = bytes_of(path, text);
    // A font that doesn't decode ends the typesetting at once, as no diagnostic would point to it:
    // fonts are handed over without their paths.
    if (!bytes) return stopped_with(main, bytes.error());
    fonts.push_back(base64::encode(*bytes));
  }
  auto id = file_id(main);
  if (!id) return stopped_with(main, id.error());

  json::Value request = json::Value::object();
  request["mode"] = "typeset";
  request["main"] = id->substr(1);
  // The data travels as JSON text inside the JSON request, because the data line decodes it in the
  // template with json(bytes(...)).
  request["data"] = json::dump(data);
  request["max_pages"] = kMaxPages;
  json::Value text_files = json::Value::object();
  json::Value binary = json::Value::object();
  std::map<std::string, std::string> broken;
  for (const auto& [path, text] : files) {
    // The engine sees the templates folder and nothing else.
    if (!starts_with(path, "templates/")) continue;
    if (is_binary(path)) {
      auto bytes = bytes_of(path, text);
      if (bytes) {
        binary[path] = base64::encode(*bytes);
      } else {
        // Not an error yet: a template that never reads this file is typeset all the same.
        // problems_of gives the reason if the engine asks for the file.
        broken.emplace(path, bytes.error());
      }
    } else if (markup(path)) {
      text_files[path] = std::string(kDataLine) + text;
    } else {
      text_files[path] = text;
    }
  }
  request["files"] = std::move(text_files);
  request["binary"] = std::move(binary);
  request["fonts"] = std::move(fonts);
  VELMO_TRY(json::Value answer, ask(request, deadline));

  Problems all =
      problems_of(answer.value("diagnostics", json::Value::array()), main, files, broken);
  Problems errors, warnings;
  for (auto& p : all)
    (p.severity == findings::Severity::warning ? warnings : errors).push_back(std::move(p));
  std::uint64_t pages = answer.value("pages", std::uint64_t{0});
  // Too many pages outweigh everything else: the engine's own errors and warnings are dropped for
  // this one problem.
  if (pages > kMaxPages) {
    return stopped_with(main, std::to_string(pages) + " pages: a PDF has " +
                                  std::to_string(kMaxPages) + " pages at most");
  }
  // A PDF counts only when no diagnostic is an error; one that comes with errors is left aside and
  // the errors are the outcome.
  if (answer.contains("pdf") && answer["pdf"].is_string() && errors.empty()) {
    auto pdf = base64::decode(answer["pdf"].get<std::string>());
    if (!pdf)
      return err(HostFailure{HostFailure::Kind::crash, "the engine's PDF is not in base64"});
    // Added after the engine's own warnings, and only to a PDF that is handed out.
    if (auto boxes = undrawn(answer.value("undrawn", json::Value()), main))
      warnings.push_back(std::move(*boxes));
    return Typeset{Rendered{std::move(*pdf), pages}, std::move(warnings)};
  }
  return Typeset{std::move(errors), std::move(warnings)};
}

Typeset typeset(Files files, const std::string& main, json::Value data) {
  auto done = typeset_engine(std::move(files), main, std::move(data));
  if (done) return std::move(*done);
  return stopped_with(main, "the typesetting stopped (" + done.error().text + ")");
}

// Files whose names don't pass are not sent but still get a problem, so one bad name doesn't keep
// the others from being checked.
Problems syntax_all(const Files& markup_files) {
  Problems out;
  // The first line panics with a marker of this call: past the parse, the
  // engine evaluates nothing of the template.
  std::string marker = "velmo-syntax-" + id::new_id();
  json::Value sources = json::Value::object();
  for (const auto& [path, text] : markup_files) {
    auto id = file_id(path);
    // The name must come back from file_id unchanged, since the engine's answer is looked up by
    // the same path.
    if (!id || id->substr(1) != path) continue;
    // The panic takes a line of its own, so the engine's lines from 0 match the template's from 1,
    // as the data line does for typesetting.
    sources[path] = "#panic(\"" + marker + "\")\n" + text;
  }
  json::Value answer;
  // With no file to send no host is asked; `answer` stays null and only the names are reported.
  if (!sources.empty()) {
    json::Value request = {{"mode", "syntax"}, {"files", sources}};
    auto asked = ask(request, kSyntaxDeadline);
    if (!asked) {
      // One host serves all the files, so its failure leaves none of them checked and each one
      // says so.
      for (const auto& [path, text] : markup_files) {
        out.push_back(one(path, "the syntax check stopped (" + asked.error().text + ")"));
      }
      return out;
    }
    answer = std::move(*asked);
  }
  // Takes both shapes of answer: the lists by path under "syntax", or directly at the top.
  const json::Value& found =
      answer.is_object() && answer.contains("syntax") ? answer["syntax"] : answer;
  for (const auto& [path, text] : markup_files) {
    if (!sources.contains(path)) {
      out.push_back(one(path, "not a template's name"));
      continue;
    }
    if (!found.is_object() || !found.contains(path) || !found[path].is_array()) continue;
    for (const auto& d : found[path]) {
      std::string message = d.value("message", std::string());
      if (message.find(marker) != std::string::npos) continue;
      findings::Problem p = one(path, cleaned(message));
      if (d.contains("line") && d["line"].is_number_unsigned()) {
        auto line = d["line"].get<std::uint64_t>();
        if (line >= 1 && line <= line_count(text) && line <= UINT32_MAX) {
          p.line = static_cast<std::uint32_t>(line);
        }
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

Problems syntax(const std::string& path, const std::string& text) {
  return syntax_all(Files{{path, text}});
}

// With 7 problems the first five are written out, followed by "; and 2 more".
std::string say(const Problems& problems) {
  std::string joined;
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) {
    const auto& p = problems[i];
    if (i) joined += "; ";
    joined += p.file;
    if (p.line) joined += ":" + std::to_string(*p.line);
    joined += ": " + p.message;
  }
  if (problems.size() > 5) joined += "; and " + std::to_string(problems.size() - 5) + " more";
  return "the PDF wasn't made: " + joined;
}

namespace {

// Whether FreeType finds at least one face of a kind the engine reads
// (TrueType or OpenType: the SFNT formats) in the bytes.
bool has_face(const std::string& bytes) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  bool found = false;
  FT_Face face = nullptr;
  // FreeType reads a memory face in place without copying, so `bytes` must stay alive until the
  // face is done.
  auto data = reinterpret_cast<const FT_Byte*>(bytes.data());
  auto size = static_cast<FT_Long>(bytes.size());
  // A face index of -1 opens no particular face: it tells whether the format is known and how many
  // faces the data has.
  if (FT_New_Memory_Face(library, data, size, -1, &face) == 0) {
    FT_Long faces = face->num_faces;
    FT_Done_Face(face);
    // A collection passes with its first SFNT face, and at most 256 faces are tried, so a file
    // that claims a huge number can't hold up the check.
    for (FT_Long i = 0; i < faces && i < 256 && !found; ++i) {
      if (FT_New_Memory_Face(library, data, size, i, &face) == 0) {
        // FreeType also opens formats that are not SFNT, such as Type 1, so opening alone is not
        // enough.
        found = FT_IS_SFNT(face);
        FT_Done_Face(face);
      }
    }
  }
  FT_Done_FreeType(library);
  return found;
}

}  // namespace

Problems check(const std::map<std::string, std::string>& definition) {
  Files files;
  for (const auto& [path, text] : definition) {
    if (starts_with(path, "templates/")) files.emplace(path, text);
  }
  // Syntax for all markup at once, then the problems in path order.
  Files marked;
  for (const auto& [path, text] : files) {
    if (!is_binary(path) && markup(path)) marked.emplace(path, text);
  }
  Problems syntax_found = syntax_all(marked);
  Problems out;
  for (const auto& [path, text] : files) {
    // The engine sees the templates folder and nothing else.
    if (!starts_with(path, "templates/")) continue;
    if (is_binary(path)) {
      auto bytes = bytes_of(path, text);
      if (!bytes) {
        out.push_back(one(path, bytes.error()));
      } else if (is_font(path) && !has_face(*bytes)) {
        out.push_back(one(path, "not a font Typst reads"));
      }
      continue;
    }
    if (!markup(path)) continue;
    // The findings came back as one list for all files; picking them by path here puts each file's
    // syntax problems right before those of its sample data.
    for (const auto& p : syntax_found) {
      if (p.file == path) out.push_back(p);
    }
    auto sample = files.find(sample_path(path));
    // A template without sample data is no problem; only a sample that is there must parse.
    if (sample != files.end()) {
      auto parsed = json::parse(sample->second);
      if (!parsed) {
        const auto& e = parsed.error();
        std::optional<std::uint32_t> line;
        if (e.line > 0 && e.line <= UINT32_MAX) line = static_cast<std::uint32_t>(e.line);
        out.push_back(findings::Problem::error(sample->first, line, "not JSON: " + e.text()));
      }
    }
  }
  return out;
}

}  // namespace velmo_core::builtins::pdf
