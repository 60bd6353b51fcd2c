/*
 * Carries one JSON value through a chain of stages, each of which can end the load with a list of
 * problems. parse only turns bytes into that value and hands it to validate, which upgrades it,
 * checks it against the schema, fills the model's sections from it and finally stores it in the
 * model.
 */
#include "velmo_core/loader/loader.hpp"

#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/check.hpp"
#include "velmo_core/model/validator.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::loader {

using model::max_message;
using model::max_problems;
using model::Model;
using model::Problem;

namespace {

// The validator's text, cut to max_message characters and "…" beyond.
std::string cut_message(std::string message) {
  if (text::code_points(message) <= max_message) return message;
  // i is a byte offset that moves by whole code points, so the cut can't split a character. With a
  // limit of 3, "aébc" moves i to 1, 3, 4 and gives "aéb…".
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_message; ++n) text::next_code_point(message, i);
  message.resize(i);
  message += "\u2026";
  return message;
}

// Reads one section from its member; the failure names the section.
template <class T>
bool section(const json::Value& doc, const char* name, T& out, std::vector<Problem>& problems,
             bool required = false) {
  auto it = doc.find(name);
  // An absent optional section leaves out as it was; an absent required one goes to the reader as
  // a default value.
  if (it == doc.end() && !required) return true;
  auto read = json::from_value<T>(it == doc.end() ? json::Value() : *it);
  if (!read.ok()) {
    problems.emplace_back("", "/" + std::string(name) + ": " + read.error().message);
    return false;
  }
  out = std::move(*read);
  return true;
}

}  // namespace

Result<Model, std::vector<Problem>> parse(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value.ok()) {
    return err(std::vector<Problem>{Problem("", "not valid JSON, line " +
                                                    std::to_string(value.error().line) + ": " +
                                                    value.error().message)});
  }
  return validate(std::move(*value));
}

Result<Model, std::vector<Problem>> validate(json::Value value) {
  auto upgraded = model::upgrade(std::move(value));
  if (!upgraded.ok()) return err(std::vector<Problem>{std::move(upgraded).error()});
  json::Value doc = std::move(upgraded).value();

  std::vector<Problem> problems;
  for (auto& e : model::validator::VALIDATOR->validate(doc, max_problems)) {
    problems.emplace_back(e.instance, cut_message(std::move(e.message)));
  }
  if (!problems.empty()) return err(std::move(problems));

  Model m;
  // The || chain stops at the first failing section, so at most one problem comes from here.
  if (!section(doc, "app", m.app, problems, true) || !section(doc, "data", m.data, problems) ||
      !section(doc, "roles", m.roles, problems) || !section(doc, "access", m.access, problems) ||
      !section(doc, "scripts", m.scripts, problems) ||
      !section(doc, "screens", m.screens, problems)) {
    return err(std::move(problems));
  }
  // Moved only now, because every section above reads from doc.
  m.document = std::move(doc);

  problems = check::check(m);
  if (!problems.empty()) {
    // Keeps the first max_problems entries.
    if (problems.size() > max_problems) problems.resize(max_problems);
    return err(std::move(problems));
  }
  return m;
}

}  // namespace velmo_core::loader
