/*
 * Typesets the templates that have usable sample data and gathers their problems in byte order of
 * the paths, a failure in one not keeping the next from its turn.
 */
#include "velmo_core/pdf/samples.hpp"

#include "velmo_core/json/reader.hpp"
#include "velmo_core/pdf/worker.hpp"

namespace velmo_core::builtins::pdf {

Problems check_samples(const std::map<std::string, std::string>& definition) {
  constexpr std::chrono::seconds kDeadline{30};
  Files files = templates(definition);
  Problems out;
  for (const auto& [path, text] : files) {
    if (extension(path) != "typ") continue;
    auto sample = files.find(sample_path(path));
    if (sample == files.end()) continue;
    // Broken samples and syntax are the quick check's to report.
    auto data = json::parse(sample->second);
    if (!data) continue;
    if (!syntax(path, text).empty()) continue;
    // `files` is not moved, unlike in `pdf_render`: the loop still walks it and later templates
    // need it.
    Bounded done = typeset_bounded(files, path, std::move(*data), kDeadline);
    if (auto* stopped = std::get_if<Stopped>(&done)) {
      out.push_back(findings::Problem::error(path, std::nullopt, stopped->error(path).message));
      continue;
    }
    auto& typeset = std::get<Typeset>(done);
    if (auto* problems = std::get_if<Problems>(&typeset.outcome)) {
      out.insert(out.end(), problems->begin(), problems->end());
    }
    // Warnings follow the template's errors and are added when typesetting succeeded too.
    out.insert(out.end(), typeset.warnings.begin(), typeset.warnings.end());
  }
  return out;
}

}  // namespace velmo_core::builtins::pdf
