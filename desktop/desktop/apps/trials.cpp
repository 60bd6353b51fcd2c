/*
 * Puts a question to the person, then works on an app's trial copy or its migrations through the
 * `apps` object of the shared desktop state. The three trial actions share one path: trial_agreed
 * looks the app up and asks, a declined question ends as a success with nothing done, and a yes
 * leads to the work and then to reopen, so that the window runs on the file now in use.
 * apply_migrations asks with its own text, since it lists the waiting names. what_changes stands
 * apart: it asks nothing and only compares a record on disk with a bundle.
 */
#include "desktop/apps/trials.hpp"

#include <cstdio>
#include <utility>

#include "desktop/apps/change_lines.hpp"
#include "desktop/apps/session.hpp"
#include "desktop/dialogs.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/versions/diff.hpp"

namespace desktop {

namespace vc = velmo_core;
namespace rt = velmo_core::runtime;

namespace {

// A record of published definition files far past this is not one.
constexpr std::size_t published_record_cap = std::size_t{256} << 20;

constexpr const char* trial_try_message =
    "Try changes to {} on a copy of its file?\n\nThe agent, Claude Code and you change its "
    "screens, data, scripts and migrations on a copy of its data: the app's own file stays as "
    "it is. Then keep the changes (App → Keep the changes), or throw the copy away.";
constexpr const char* trial_keep_message =
    "Keep the changes made on the copy of {}?\n\nIts screens, scripts and migrations go to the "
    "app's own file, and its migrations run on its real data. What was added or changed in the "
    "copy's records stays in the copy, which is then thrown away.";
constexpr const char* trial_discard_message =
    "Throw the copy of {} away?\n\nThe changes made on it go, its data with them. The app's own "
    "file is as it was before the copy.";

// `form` with its one "{}" replaced by `name`, which is taken as it is
// (a name holding "{}" itself stays as written).
std::string trial_text(std::string_view form, std::string_view name) {
  // `form` must hold "{}": the text after it is found by skipping two characters from `at`. With
  // the name "Tasks", "Throw the copy of {} away?" gives "Throw the copy of Tasks away?". Only the
  // first "{}" is looked for, and in `form` alone, before the name goes in.
  const auto at = form.find("{}");
  std::string out(form.substr(0, at));
  out += name;
  out += form.substr(at + 2);
  return out;
}

std::string joined_by(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& p : parts) {
    // The separator goes in front of a part once something is written, so none leads or trails:
    // "a" and "b" with ", " give "a, b", and an empty list gives an empty text.
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

using Agreed = vc::Result<std::optional<api::local::LocalApp>, std::string>;

// The app once the person chose `button` in the question made of `form`
// and its name; none when they chose anything else.
rt::Task<Agreed> trial_agreed(const App& app, const std::string& id, std::string title,
                              std::string_view form, std::string button, Enter enter) {
  // Looked up before asking, since the question needs the app's name; an unknown id ends here
  // without a dialog. The record found is handed back on a yes, so it is the one from before the
  // question.
  auto found = state(*app)->apps->get(id);
  if (!found) co_return vc::err(std::string("no such app"));
  auto agreed = co_await confirm(app, std::move(title), trial_text(form, found->name),
                                 std::move(button), enter);
  if (!agreed) co_return vc::err(std::move(agreed).error());
  // Three outcomes reach the caller: an error when the dialog failed, an empty optional when the
  // person declined, the app when they agreed. Callers have to test the error first, then the
  // optional.
  if (!*agreed) co_return std::optional<api::local::LocalApp>();
  co_return std::move(found);
}

}  // namespace

rt::Task<Acted> try_on_copy(App app, std::string id) {
  const auto desktop = state(*app);
  auto agreed = co_await trial_agreed(app, id, "Try on a copy", trial_try_message, "Make a copy",
                                      Enter::confirms);
  if (!agreed) co_return vc::err(std::move(agreed).error());
  if (!*agreed) co_return Acted{};
  // A copy that failed returns its error at once, and the window is not reopened.
  if (auto copied = co_await desktop->apps->try_on_copy(id); !copied) co_return copied;
  co_await reopen(app, id);
  co_return Acted{};
}

rt::Task<Acted> keep_trial(App app, std::string id) {
  const auto desktop = state(*app);
  auto agreed = co_await trial_agreed(app, id, "Keep the changes", trial_keep_message, "Keep them",
                                      Enter::cancels);
  if (!agreed) co_return vc::err(std::move(agreed).error());
  if (!*agreed) co_return Acted{};
  const auto& found = *agreed;
  auto kept = co_await desktop->apps->keep_trial(id);
  // The result is looked at only after the window is back, so a failed keep still leaves the
  // person with a reopened app; the error is returned afterwards.
  co_await reopen(app, id);
  if (!kept) co_return vc::err(std::move(kept).error());
  if (!kept->empty()) {
    std::fprintf(stderr, "%s: kept, %s migrated\n", found->name.c_str(),
                 joined_by(*kept, ", ").c_str());
  }
  co_return Acted{};
}

rt::Task<Acted> discard_trial(App app, std::string id) {
  const auto desktop = state(*app);
  auto agreed = co_await trial_agreed(app, id, "Throw the copy away", trial_discard_message,
                                      "Throw it away", Enter::cancels);
  if (!agreed) co_return vc::err(std::move(agreed).error());
  if (!*agreed) co_return Acted{};
  {
    // Held until the copy is gone: a serve in between would start on it.
    auto switched = desktop->apps->switch_turn(id);
    // The block's end releases this turn, before reopen has the app served again. `switched` is
    // declared first and so destroyed last, which keeps it alive as long as the turn taken from
    // it.
    auto switching = co_await switched->take();
    // Asked again under the turn, because the copy may have gone while the question was on screen;
    // the window is reopened either way. The server is stopped before the copy it may be running
    // on is forgotten.
    if (desktop->apps->trying(id)) {
      co_await desktop->apps->stop(id);
      co_await desktop->apps->forget_trial(id);
    }
  }
  co_await reopen(app, id);
  co_return Acted{};
}

rt::Task<vc::Result<std::vector<std::string>, std::string>> apply_migrations(App app,
                                                                             std::string id) {
  using Names = std::vector<std::string>;
  const auto desktop = state(*app);
  auto found = desktop->apps->get(id);
  if (!found) co_return vc::err(std::string("no such app"));
  auto pending = co_await desktop->apps->pending_migrations(id);
  if (!pending) co_return vc::err(std::move(pending).error());
  // With nothing waiting there is no question: the empty list comes back as it does when the
  // person declines.
  if (pending->empty()) co_return Names{};
  std::string message = "Apply to " + found->name + "'s data:\n\n" + joined_by(*pending, "\n") +
                        "\n\nA migration can change or drop data, and is never undone. To keep "
                        "the data as they are, save a copy of the app first (File → Save a "
                        "copy…).";
  auto agreed = co_await confirm(app, "Apply the new migrations?", std::move(message), "Apply",
                                 Enter::cancels);
  if (!agreed) co_return vc::err(std::move(agreed).error());
  if (!*agreed) co_return Names{};
  co_return co_await desktop->apps->apply_migrations(id);
}

vc::Result<std::string, std::string> what_changes(const std::filesystem::path& published,
                                                  const vc::fleet::Bundle& bundle) {
  std::optional<vc::versions::Snapshot> old_side;
  // A record that can't be read, is over the cap or doesn't parse leaves `old_side` empty, which
  // means a first version. One that parses but gives no snapshot is an error instead.
  if (auto text = vc::files::read_bounded(published, {.cap = published_record_cap})) {
    if (auto kept = vc::json::from_text<vc::fleet::Bundle>(*text)) {
      auto snapshot = vc::versions::snapshot_of(*kept);
      if (!snapshot) return vc::err(std::move(snapshot).error());
      old_side = std::move(*snapshot);
    }
  }
  auto new_side = vc::versions::snapshot_of(bundle);
  if (!new_side) return vc::err(std::move(new_side).error());
  // Against an empty snapshot the whole new definition shows up as changes.
  const auto changes = vc::versions::diff(old_side.value_or(vc::versions::Snapshot{}), *new_side);
  std::string text;
  // Tested before `changes`, so a first version gets its own heading even when its list is empty,
  // and "Nothing changed" is said only when there was a record to compare with.
  if (!old_side) {
    text = "Its first version there:\n\n" + listed(changes);
  } else if (!changes.empty()) {
    text = listed(changes);
  } else {
    text = "Nothing changed since this computer last published it there.";
  }
  // The legend is added once, at the first destructive change, however many there are.
  for (const auto& c : changes) {
    if (c.destructive) {
      text += "\n\n⚠ marks what can lose data or access.";
      break;
    }
  }
  return text;
}

}  // namespace desktop
