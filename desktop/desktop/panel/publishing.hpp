#pragma once
// The panel's publishing and sharing requests: the app on Velmo Cloud
// ("cloud", "publishCloud"), on a server of the user's own ("server",
// "publishServer"), who may use the published app ("share", "shareWith",
// "unshare") and the general access in its model ("generalAccess"), with
// the views they answer. Each request function takes the app handle, the
// app's id and the request object; the console account and the keychain of
// deploy keys default to the process's own.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/cloud/cloud.hpp"
#include "desktop/cloud/publish.hpp"
#include "desktop/console/console.hpp"
#include "desktop/panel/ask.hpp"
#include "desktop/server/server.hpp"
#include "desktop/share/share.hpp"

namespace desktop {

// The app and Velmo Cloud.
struct Cloud {
  std::optional<cloud::Link> link;
  std::vector<cloud::Organization> organizations;
  std::optional<std::string> page;
  std::optional<LocalData> data;
};
// The app and a server of the user's own.
struct ServerStatus {
  std::optional<server::Server> server;
  std::optional<LocalData> data;
};
// Who may use the published app, and what the model offers.
struct Sharing {
  std::optional<cloud::Link> link;
  std::optional<std::string> page;
  std::vector<cloud::Organization> organizations;
  std::optional<std::string> cloud_error;
  std::vector<console::AppUser> users;
  std::map<std::string, std::string> published_roles;
  std::optional<std::string> users_error;
  std::vector<share::Role> roles;
  share::Access access;
  std::optional<LocalData> data;
};
// Every key always, in the order above; none as null.
velmo_core::json::Value to_json(const Cloud& view);
velmo_core::json::Value to_json(const ServerStatus& view);
velmo_core::json::Value to_json(const Sharing& view);

// The console's page of a cloud app: "{console}/admin/apps/{app}".
std::string console_page(const account::Velmo& velmo, const cloud::Link& link);

using panel::Answer;
using velmo_core::runtime::Task;
using Json = velmo_core::json::Value;

Task<Answer> cloud_status(App app, std::string id, Json request,
                          cloud::Account account = cloud::own_account());
Task<Answer> publish_cloud(App app, std::string id, Json request,
                           cloud::Account account = cloud::own_account());
Task<Answer> server_status(App app, std::string id, Json request);
Task<Answer> publish_to_server(App app, std::string id, Json request,
                               server::Keys keys = server::deploy_keys());
Task<Answer> share_status(App app, std::string id, Json request,
                          cloud::Account account = cloud::own_account());
Task<Answer> share_app(App app, std::string id, Json request,
                       cloud::Account account = cloud::own_account());
Task<Answer> unshare_app(App app, std::string id, Json request,
                         cloud::Account account = cloud::own_account());
Task<Answer> set_general_access(App app, std::string id, Json request);

}  // namespace desktop

namespace desktop::panel {
// The rows of the requests above.
std::span<const Row> publishing_rows();
}  // namespace desktop::panel
