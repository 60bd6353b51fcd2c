#pragma once
// An app's PDF templates are the definition files under "templates/": the
// ".typ" markup files, the images and fonts beside them (kept as one-line
// Base64, since every definition file is text) and the sample data of each
// template. These are the naming rules every part that reads or writes
// them shares. Pure functions: safe from any thread.

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins::pdf {

// Path -> text of the template files, in byte order of the paths.
using Files = std::map<std::string, std::string>;

// A script's template name as its path: "quote.typ", "/quote.typ" and
// "templates/quote.typ" all give "templates/quote.typ". Anything but a .typ
// file of the folder is invalid-argument.
store::Outcome<std::string> template_path(std::string_view name);

// Whether a file may be written at `path` in the templates folder: under
// "templates/", a valid definition path, no hidden file or folder.
bool valid_file(std::string_view path);

// The text after the path's last ".", lower-cased; empty when there is none.
std::string extension(std::string_view path);

// Whether the file is kept as Base64 (images and fonts, by extension).
bool is_binary(std::string_view path);

// Whether the file is a font file (ttf, otf, ttc).
bool is_font(std::string_view path);

// The file's bytes: a binary file's Base64 decoded (outer white space
// trimmed), any other file's text as it is. The failure is
// "{path}: not in base64 ({reason})".
Result<std::string, std::string> bytes_of(std::string_view path, std::string_view text);

// The template files among an app's definition files.
Files templates(std::map<std::string, std::string> definition);

// The engine's handle of a template path: "/" and the path with "." and ".."
// parts resolved; "{path}: {reason}" when the path leaves the root.
Result<std::string, std::string> file_id(std::string_view path);

// The sample data's path of a template: every trailing ".typ" removed, then
// ".sample.json".
std::string sample_path(std::string_view template_path);

// The fonts built into the engine, in the order it is given them: every
// template may use them, and no font of the operating system.
struct Face {
  std::string_view family;
  std::string_view style;
};
inline constexpr std::array<Face, 17> FONTS = {{
    {"Libertinus Serif", "Regular"},
    {"Libertinus Serif", "Bold"},
    {"Libertinus Serif", "Italic"},
    {"Libertinus Serif", "Bold Italic"},
    {"Libertinus Serif", "Semibold"},
    {"Libertinus Serif", "Semibold Italic"},
    {"New Computer Modern Math", "Bold"},
    {"New Computer Modern Math", "Book"},
    {"New Computer Modern Math", "Regular"},
    {"New Computer Modern", "Regular"},
    {"New Computer Modern", "Bold"},
    {"New Computer Modern", "Italic"},
    {"New Computer Modern", "Bold Italic"},
    {"DejaVu Sans Mono", "Bold"},
    {"DejaVu Sans Mono", "Bold Oblique"},
    {"DejaVu Sans Mono", "Oblique"},
    {"DejaVu Sans Mono", "Book"},
}};

}  // namespace velmo_core::builtins::pdf
