#pragma once
// A version's changes as the lines of a message dialog's question.

#include <span>
#include <string>

#include "velmo_core/versions/versions.hpp"

namespace desktop {

// One line a change: those that can lose data or access first ("⚠ {}"),
// then the others ("• {}"), each group in the given order; at most twenty
// lines, then "… and {} more". Joined by line breaks, none at the end; no
// changes give the empty text.
std::string listed(std::span<const velmo_core::versions::Change> changes);

}  // namespace desktop
