/*
 * Takes an app from its stored definition to a publication on Velmo Cloud. It first gathers the
 * files, the data to carry and the list of changes, then puts one question to the person, and
 * uploads only after a yes. A failure while gathering, asking or uploading ends the run with its
 * text, before the steps that follow. The record of published files is written last, since the
 * next run's list of changes is worked out from it.
 */
#include "desktop/cloud/publish.hpp"

#include "desktop/apps/trials.hpp"
#include "desktop/dialogs.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

namespace vc = velmo_core;
using vc::runtime::Task;

vc::json::Value to_json(const LocalData& data) {
  vc::json::Value v = vc::json::Value::object();
  v["text"] = data.text;
  v["selected"] = data.selected;
  return v;
}

// An empty optional becomes JSON null, not an empty object.
vc::json::Value to_json(const std::optional<LocalData>& data) {
  return data ? to_json(*data) : vc::json::Value();
}

Task<vc::Result<std::pair<std::optional<cloud::Carried>, std::string>, std::string>> data_to_send(
    std::shared_ptr<api::local::LocalApps> apps, std::string id, std::string place,
    std::string roles_phrase, bool with_data) {
  using Out = std::pair<std::optional<cloud::Carried>, std::string>;
  // Without data the sentence is fixed and the store isn't touched, not even to check the id.
  if (!with_data)
    co_return Out{std::nullopt,
                  "Its model, migrations and scripts go there; its data here stay here."};
  if (!apps->get(id)) co_return vc::err(std::string("no such app"));
  // Written once, as the store reads it, on the blocking pool: the text
  // measured here is the text the upload sends. Data past the limit is
  // measured from its stored sizes and never held, so the refusal costs no
  // more memory than the limit.
  auto carried = co_await apps->written_data(id, cloud::CARRIED_LIMIT, cloud::CARRIED_ROOM);
  if (!carried) co_return vc::err(std::move(carried).error());
  // carriable gives a text only when the data can't go, so a value here is the refusal; the
  // summary is asked for only once the data has passed.
  if (auto heavy = cloud::carriable(*carried, place)) co_return vc::err(std::move(*heavy));
  auto summary = co_await apps->data_summary(id);
  if (!summary) co_return vc::err(std::move(summary).error());
  co_return Out{std::move(*carried),
                "It starts with this computer's data: " + summary->describe() +
                    ". Its users and their roles aren't sent: " + roles_phrase + "."};
}

// A failed summary and a count of zero records both end as none, so the caller can't tell them
// apart.
Task<std::optional<LocalData>> local_data(std::shared_ptr<api::local::LocalApps> apps,
                                          std::string id, bool selected) {
  auto summary = co_await apps->data_summary(std::move(id));
  if (!summary || summary->records() == 0) co_return std::nullopt;
  co_return LocalData{summary->describe(), selected};
}

Task<vc::Result<std::optional<cloud::Published>, std::string>> publish_on_cloud(
    App app, std::shared_ptr<Desktop> desktop, std::string id,
    std::optional<std::string> organization, std::string note, bool with_data,
    cloud::Progress progress, cloud::Account account) {
  using Out = std::optional<cloud::Published>;
  auto entry = desktop->apps->get(id);
  if (!entry) co_return vc::err(std::string("no such app"));
  auto files = co_await desktop->apps->definition(id);
  if (!files) co_return vc::err(std::move(files).error());
  const auto folder = desktop->apps->data_dir(id);
  const auto published = folder / "cloud-published.json";
  auto data = co_await data_to_send(desktop->apps, id, "Velmo Cloud",
                                    "on Velmo Cloud, Velmo Console gives them", with_data);
  if (!data) co_return vc::err(std::move(data).error());
  auto changes = what_changes(published, *files);
  if (!changes) co_return vc::err(std::move(changes).error());
  std::string message = "Publish " + entry->name + " on Velmo Cloud as a new version?\n\n" +
                        *changes + "\n\n" + data->second + "\n\n" + std::string(RECORDS_NOTE);
  auto yes = co_await confirm(app, "Publish on Velmo Cloud", std::move(message), "Publish",
                              Enter::cancels);
  if (!yes) co_return vc::err(std::move(yes).error());
  // Declining is a success holding an empty optional, kept apart from the error that a failed
  // dialog gives.
  if (!*yes) co_return Out{};

  cloud::Publication publication;
  publication.folder = folder;
  // Copied, not moved: keep_published needs the same definition whole after the upload.
  publication.files = files->files;
  publication.name = entry->name;
  publication.note = std::move(note);
  publication.organization = std::move(organization);
  publication.data = std::move(data->first);
  publication.progress = std::move(progress);
  auto done = co_await cloud::publish(account, std::move(publication));
  if (!done) co_return vc::err(std::move(done).error());
  // Reached only after a successful upload, so a refusal or a failure leaves the earlier record as
  // it was for the next comparison.
  cloud::keep_published(published, *files);
  co_return Out{std::move(*done)};
}

}  // namespace desktop
