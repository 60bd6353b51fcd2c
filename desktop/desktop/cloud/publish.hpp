#pragma once
// The publication of an app on Velmo Cloud as the panel starts it: the app's
// files and, when asked, this computer's data, a question that says what
// goes, then the publication itself (cloud.hpp) and the record of what was
// published. Also the short sentence about this computer's data that the
// panel's publishing views show.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/cloud/cloud.hpp"
#include "desktop/desktop.hpp"

namespace desktop {

// The last paragraph of every publication's question.
inline constexpr std::string_view RECORDS_NOTE =
    "Records go online with a first publication only: later ones never replace the records "
    "online.";

// This computer's records, as a publication would carry them.
struct LocalData {
  std::string text;
  bool selected = false;  // whether sending them is proposed as chosen
  bool operator==(const LocalData&) const = default;
};
// {"text", "selected"}.
velmo_core::json::Value to_json(const LocalData& data);
velmo_core::json::Value to_json(const std::optional<LocalData>& data);

// The data to carry (none without `with_data`) and the sentence that the
// question shows about data. `roles_phrase` says who gives the roles there.
velmo_core::runtime::Task<
    velmo_core::Result<std::pair<std::optional<cloud::Carried>, std::string>, std::string>>
data_to_send(std::shared_ptr<api::local::LocalApps> apps, std::string id, std::string place,
             std::string roles_phrase, bool with_data);

// The sentence about the app's records here; none when it holds none or
// they can't be summed up.
velmo_core::runtime::Task<std::optional<LocalData>> local_data(
    std::shared_ptr<api::local::LocalApps> apps, std::string id, bool selected);

// The whole publication on Velmo Cloud: none when the person declined.
// After a success the files published go to `cloud-published.json`.
velmo_core::runtime::Task<velmo_core::Result<std::optional<cloud::Published>, std::string>>
publish_on_cloud(App app, std::shared_ptr<Desktop> desktop, std::string id,
                 std::optional<std::string> organization, std::string note, bool with_data,
                 cloud::Progress progress, cloud::Account account = cloud::own_account());

}  // namespace desktop
