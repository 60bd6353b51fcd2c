#pragma once
// A version's changes as the lines of a message dialog's question.

#include <span>
#include <string>
#include <string_view>

#include "velmo_core/versions/versions.hpp"

namespace desktop {

// A change's summary as a native dialog shows it, in plain text: its
// Markdown code marks (backticks) go, and a label's templates ("{{ … }}",
// filled in only on the app's own screens) are left out; a label that was
// a template alone gives way to the name in brackets after it ("A screen,
// `detail`" for "A screen, {{ screen.record.title }} (`detail`)").
std::string plain_summary(std::string_view summary);

// One line a change, its summary in plain text: those that can lose data
// or access first ("⚠ {}"), then the others ("• {}"), each group in the
// given order; at most twenty lines, then "… and {} more". Joined by line
// breaks, none at the end; no changes give the empty text.
std::string listed(std::span<const velmo_core::versions::Change> changes);

}  // namespace desktop
