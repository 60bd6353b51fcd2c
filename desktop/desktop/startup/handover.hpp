#pragma once
// A desktop program started while another holds the data folder (see
// lock.hpp) opens nothing itself: it hands each app file named on its
// command line to the running one over the control server, as the
// command-line tool does (POST `/command`: "add_app", then "app_url" with
// "open"), and ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop::handover {

struct Patience {
  // How long a desktop that is still starting (no port in `control.json`
  // yet, or nobody listening on it) is waited for.
  std::chrono::milliseconds starting{10'000};
  std::chrono::milliseconds every{250};
  // The longest one command may take: opening an app serves it first.
  std::chrono::milliseconds command{60'000};
};

struct Outcome {
  // 0 when every file was handed over (none named included), else 1.
  int status = 0;
  // The lines for standard error, in order.
  std::vector<std::string> lines;
};

// Hands the files over in their order. A file the running desktop can't
// open gives "{} can't be opened: {}" and the next is tried; a desktop that
// doesn't answer gives "Velmo Studio already runs on {folder}" once, and
// the rest is not tried. The token goes only to a port on which this user
// listens: another user's listener counts as no desktop. With no file named there is nothing to
// hand over, and the line is that same one.
velmo_core::runtime::Task<Outcome> hand_over(velmo_core::http::Client client,
                                             std::filesystem::path data,
                                             std::vector<std::filesystem::path> files,
                                             Patience patience = {});

}  // namespace desktop::handover
