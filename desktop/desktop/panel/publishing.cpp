/*
 * Answers the panel's requests for publishing an app to the cloud or to a server, for sharing it
 * and for its general access. The status functions fill a view struct, whose to_json turns absent
 * values into null; the acting functions read the request leniently, check the app or its link,
 * and call the cloud, server or share code. Failures travel back as sentences, except where a view
 * has an error field of its own. The rows at the end bind these functions to request names and
 * supply the process's own account and deploy keys.
 */
#include "desktop/panel/publishing.hpp"

#include "desktop/apps/trials.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/panel/files.hpp"
#include "desktop/panel/views.hpp"
#include "velmo_core/text.hpp"

namespace desktop {

namespace vc = velmo_core;

namespace {

// A default-constructed Json is null, which is how an absent link or text keeps its key in the
// answer.
Json link_json(const std::optional<cloud::Link>& link) {
  return link ? cloud::to_json(*link) : Json();
}

Json text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json organizations_json(const std::vector<cloud::Organization>& organizations) {
  Json out = Json::array();
  for (const auto& o : organizations) out.push_back(cloud::to_json(o));
  return out;
}

}  // namespace

// Both lists and optionals are written whatever their state: an unlinked app gives a null `link`
// and `page`, and a linked one an empty `organizations` array.
Json to_json(const Cloud& view) {
  Json v = Json::object();
  v["link"] = link_json(view.link);
  v["organizations"] = organizations_json(view.organizations);
  v["page"] = text_json(view.page);
  v["data"] = to_json(view.data);
  return v;
}

Json to_json(const ServerStatus& view) {
  Json v = Json::object();
  v["server"] = view.server ? server::to_json(*view.server) : Json();
  v["data"] = to_json(view.data);
  return v;
}

Json to_json(const Sharing& view) {
  Json v = Json::object();
  v["link"] = link_json(view.link);
  v["page"] = text_json(view.page);
  v["organizations"] = organizations_json(view.organizations);
  v["cloudError"] = text_json(view.cloud_error);
  Json users = Json::array();
  for (const auto& u : view.users) users.push_back(console::to_json(u));
  v["users"] = std::move(users);
  // The published roles become an object from name to label, while the model's roles further down
  // are an array of objects; the two must not be read alike.
  Json roles = Json::object();
  for (const auto& [name, label] : view.published_roles) roles[name] = label;
  v["publishedRoles"] = std::move(roles);
  v["usersError"] = text_json(view.users_error);
  Json offered = Json::array();
  for (const auto& r : view.roles) offered.push_back(share::to_json(r));
  v["roles"] = std::move(offered);
  v["access"] = share::to_json(view.access);
  v["data"] = to_json(view.data);
  return v;
}

std::string console_page(const account::Velmo& velmo, const cloud::Link& link) {
  return velmo.console() + "/admin/apps/" + account::path_segment(link.app);
}

// The link decides which half of the view is filled. An unlinked app needs the organizations to
// choose from, so failing to get them fails the request. A linked app has its page instead, and
// its organizations are not asked for.
Task<Answer> cloud_status(App app, std::string id, Json, cloud::Account account) {
  const auto desktop = state(*app);
  Cloud view;
  view.link = cloud::link(desktop->apps->data_dir(id));
  if (!view.link) {
    auto organizations = co_await cloud::organizations(account);
    if (!organizations) co_return vc::err(std::move(organizations).error());
    view.organizations = std::move(*organizations);
    view.data = co_await local_data(desktop->apps, id, true);
    co_return panel::answer(view);
  }
  view.page = console_page(account.velmo, *view.link);
  auto here = co_await local_data(desktop->apps, id, false);
  // Records go with a first version only: they are offered while the
  // published app holds none, chosen while it has no version yet. Any
  // failure of the question leaves them unoffered.
  auto online = co_await cloud::online(account, *view.link);
  // With no records online, version 0 gives an offer already selected and version 3 an offer left
  // unselected. With 12 records online, or no local data, `data` stays empty and is answered as
  // null.
  if (online && online->records == 0 && here) {
    here->selected = online->version == 0;
    view.data = std::move(here);
  }
  co_return panel::answer(view);
}

// Only the organization stays optional when missing; a missing note becomes empty text and a
// missing flag false.
Task<Answer> publish_cloud(App app, std::string id, Json request, cloud::Account account) {
  auto organization = panel::text_of(request, "organization");
  std::string note = panel::text_of(request, "note").value_or("");
  const bool with_data = panel::flag_of(request, "withData");
  const std::string label = app_label(id);
  // The callback holds its own copies of the handle and label, and tell_progress posts to the app
  // instead of touching the window directly, so it may be called from any thread.
  cloud::Progress progress = [app, label](const std::string& text) {
    panel::tell_progress(app, label, text);
  };
  auto desktop = state(*app);
  auto published = co_await publish_on_cloud(app, std::move(desktop), id, std::move(organization),
                                             std::move(note), with_data, std::move(progress),
                                             account);
  if (!published) co_return vc::err(std::move(published).error());
  co_return panel::answer(*published);
}

Task<Answer> server_status(App app, std::string id, Json) {
  const auto desktop = state(*app);
  ServerStatus view;
  view.server = server::server(desktop->apps->data_dir(id));
  // Local data is looked up only while no server is recorded for the app; otherwise `data` is
  // null.
  if (!view.server) view.data = co_await local_data(desktop->apps, id, true);
  co_return panel::answer(view);
}

// Everything that can fail locally, such as the definition, the data and the list of changes, is
// gathered before the question, so the person agrees to a complete summary. Declining gives null
// and nothing is sent.
Task<Answer> publish_to_server(App app, std::string id, Json request, server::Keys keys) {
  const std::string url = panel::text_of(request, "url").value_or("");
  // Left optional, unlike the address and note, so that a request without a key stays distinct
  // from one with an empty key.
  auto key = panel::text_of(request, "key");
  std::string note = panel::text_of(request, "note").value_or("");
  const bool with_data = panel::flag_of(request, "withData");

  const auto desktop = state(*app);
  auto entry = desktop->apps->get(id);
  if (!entry) co_return vc::err(std::string("no such app"));
  auto files = co_await desktop->apps->definition(id);
  if (!files) co_return vc::err(std::move(files).error());
  // The result is a pair: `first` is the data to publish, `second` the sentence about it shown in
  // the confirmation.
  auto data = co_await data_to_send(desktop->apps, id, "the server",
                                    "the server's admins give them", with_data);
  if (!data) co_return vc::err(std::move(data).error());
  const auto folder = desktop->apps->data_dir(id);
  auto changes = what_changes(folder / "server-published.json", *files);
  if (!changes) co_return vc::err(std::move(changes).error());
  // The address is trimmed for display only; the publication below receives it as the request gave
  // it.
  std::string message = "Publish " + entry->name + " to " +
                        std::string(vc::text::trim(url)) + " as a new version?\n\n" + *changes +
                        "\n\n" + data->second + "\n\n" + std::string(RECORDS_NOTE);
  auto yes =
      co_await confirm(app, "Publish to a server", std::move(message), "Publish", Enter::cancels);
  if (!yes) co_return vc::err(std::move(yes).error());
  if (!*yes) co_return Json();

  // Filled only after agreement, because the moves empty `files` and `data`, which the comparison
  // and the message above still needed.
  server::Publication publication;
  publication.folder = folder;
  publication.url = url;
  publication.key = std::move(key);
  publication.note = std::move(note);
  publication.files = std::move(files->files);
  publication.data = std::move(data->first);
  auto published = co_await server::publish(std::move(publication), std::move(keys));
  if (!published) co_return vc::err(std::move(published).error());
  co_return panel::answer(*published);
}

// Shows as much as it can: only an unreadable definition fails the request. If `app.json` is
// missing or does not parse, the model stays null and the roles and access are derived from that.
Task<Answer> share_status(App app, std::string id, Json, cloud::Account account) {
  const auto desktop = state(*app);
  auto files = co_await desktop->apps->definition(id);
  if (!files) co_return vc::err(std::move(files).error());
  Json model;
  if (auto it = files->files.find("app.json"); it != files->files.end()) {
    auto read = vc::json::parse(it->second, vc::json::Input::value);
    if (read) model = std::move(*read);
  }
  Sharing view;
  std::tie(view.roles, view.access) = share::of_model(model);
  view.link = cloud::link(desktop->apps->data_dir(id));
  // Here a failure to list organizations goes into `cloud_error`, where cloud_status would fail,
  // so the model's roles and access still reach the panel.
  if (!view.link) {
    view.data = co_await local_data(desktop->apps, id, true);
    auto organizations = co_await cloud::organizations(account);
    if (organizations)
      view.organizations = std::move(*organizations);
    else
      view.cloud_error = std::move(organizations).error();
    co_return panel::answer(view);
  }
  view.page = console_page(account.velmo, *view.link);
  auto users = co_await share::users(account, *view.link);
  // Users and published roles arrive together or not at all; on failure both stay empty and
  // `users_error` tells this apart from an app that has no users.
  if (users) {
    view.users = std::move(users->users);
    view.published_roles = std::move(users->roles);
  } else {
    view.users_error = std::move(users).error();
  }
  co_return panel::answer(view);
}

// The link is resolved before the account is used, so an app for which shared_link fails stops
// here. A missing address is passed on as empty text, without a check at this point.
Task<Answer> share_app(App app, std::string id, Json request, cloud::Account account) {
  auto roles = panel::roles_of(request);
  std::string email = panel::text_of(request, "email").value_or("");
  auto link = shared_link(*state(*app), id);
  if (!link) co_return vc::err(std::move(link).error());
  auto shared = co_await share::share(account, std::move(*link), std::move(email), std::move(roles));
  if (!shared) co_return vc::err(std::move(shared).error());
  co_return Json(*shared);
}

// Follows the same order as sharing, but takes no roles: the address alone says whose access is
// removed.
Task<Answer> unshare_app(App app, std::string id, Json request, cloud::Account account) {
  std::string email = panel::text_of(request, "email").value_or("");
  auto link = shared_link(*state(*app), id);
  if (!link) co_return vc::err(std::move(link).error());
  auto removed = co_await share::unshare(account, std::move(*link), std::move(email));
  if (!removed) co_return vc::err(std::move(removed).error());
  co_return Json(*removed);
}

// Each setting is read on its own, and one that is missing or not a string is passed on as none.
// Success carries no value, so the answer is null.
Task<Answer> set_general_access(App app, std::string id, Json request) {
  auto signed_in = panel::text_of(request, "signedIn");
  auto public_ = panel::text_of(request, "public");
  const auto desktop = state(*app);
  if (!desktop->apps->get(id)) co_return vc::err(std::string("no such app"));
  auto set = co_await desktop->apps->set_access(id, std::move(signed_in), std::move(public_));
  if (!set) co_return vc::err(std::move(set).error());
  co_return Json();
}

}  // namespace desktop

namespace desktop::panel {

namespace {

// A request whose console account is the process's own.
template <Task<Answer> (*F)(App, std::string, Json, cloud::Account)>
Task<Answer> publishing_own(App a, std::string id, Json r) {
  // The function is a template argument, so each use yields a plain function with the three
  // parameters a row's handler takes. Default arguments are not part of a function's type, which
  // is why the account has to be given here; it is fetched anew for each request.
  return F(std::move(a), std::move(id), std::move(r), cloud::own_account());
}

// The same adaptation for the deploy keys, written out because the fourth parameter has another
// type.
Task<Answer> publishing_publish_server(App a, std::string id, Json r) {
  return publish_to_server(std::move(a), std::move(id), std::move(r), server::deploy_keys());
}

// Functions that already take just the handle, id and request stand here directly; the others go
// through a wrapper.
const Row publishing_table[] = {
    {"cloud", publishing_own<cloud_status>},
    {"publishCloud", publishing_own<publish_cloud>},
    {"server", server_status},
    {"publishServer", publishing_publish_server},
    {"share", publishing_own<share_status>},
    {"shareWith", publishing_own<share_app>},
    {"unshare", publishing_own<unshare_app>},
    {"generalAccess", set_general_access},
};

}  // namespace

std::span<const Row> publishing_rows() { return publishing_table; }

}  // namespace desktop::panel
