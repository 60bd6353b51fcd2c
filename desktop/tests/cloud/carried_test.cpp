// The data a publication carries, as the publication reads it from a real
// app file: data past the 64 MiB limit is refused with its measure, from
// the files' stored sizes, without the memory it would take to read it.
#include "desktop/cloud/publish.hpp"

#include <fstream>
#include <string>

#include "core/desktop_fixture.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/store.hpp"

namespace desktop::testing {
namespace {

constexpr std::string_view scans_app = R"json({
  "format": 1,
  "app": { "name": "Scans", "defaultScreen": "home" },
  "data": { "tables": {
    "docs": { "label": "Doc", "fields": {
      "scan": { "type": "file", "label": "Scan" }
    } }
  } },
  "screens": { "home": { "title": "Home", "body": [{ "id": "intro", "type": "text", "content": "Hi" }] } }
})json";

// The peak resident memory of this process since it was last reset, in
// KiB; resetting makes it the memory resident now.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

class CarriedData : public DesktopTest {
 protected:
  CarriedData() { make_state(); }
  // An app file of `files` scans of `each` bytes, each held by a record.
  std::string scans(int files, std::size_t each) {
    const fs::path path = temp_->path() / "files" / "scans.velmodb";
    fs::create_directories(path.parent_path());
    vc::fleet::Bundle bundle;
    bundle.files["app.json"] = std::string(scans_app);
    bundle.files["migrations/0001_docs.sql"] =
        R"(CREATE TABLE "docs" ("id" TEXT PRIMARY KEY, "scan" TEXT);)";
    {
      auto store = vc::appfile::create_with(path, bundle);
      EXPECT_TRUE(store) << (store ? "" : store.error());
      if (!store) return {};
      std::string bytes(each, '\0');
      for (int i = 0; i < files; ++i) {
        bytes[0] = static_cast<char>(i);
        auto put = (*store)->put_file(
            "scan " + std::to_string(i) + ".png", "image/png",
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(put.ok());
        const std::string ref = vc::json::dump(vc::store::files::to_json(*put));
        auto wrote = (*store)->sqlite().write([&](vc::store::sqlite::Connection& c) {
          auto s = c.prepare(R"(INSERT INTO "docs" ("id", "scan") VALUES (?1, ?2))");
          if (!s.ok()) return vc::store::Outcome<void>(vc::err(vc::store::Error::from(s.error())));
          if (auto b = s->bind_all("d" + std::to_string(i), ref); !b.ok())
            return vc::store::Outcome<void>(vc::err(vc::store::Error::from(b.error())));
          if (auto r = s->run(); !r.ok())
            return vc::store::Outcome<void>(vc::err(vc::store::Error::from(r.error())));
          return vc::store::Outcome<void>();
        });
        EXPECT_TRUE(wrote) << wrote.error().message;
      }
    }
    auto added = run(desktop().apps->add(fs::canonical(path)));
    EXPECT_TRUE(added) << (added ? "" : added.error());
    return added ? added->id : std::string();
  }
};

TEST_F(CarriedData, DataPastTheLimitIsRefusedWithoutBeingRead) {
  // Three scans of 17 MB weigh 68 MB as Base64 with their records: past
  // the limit by their stored sizes alone.
  constexpr std::size_t each = 17'000'000;
  const std::string id = scans(3, each);
  ASSERT_FALSE(id.empty());
  // The store opened and its pool's threads started first, as the panel's
  // summary of the data does before anyone publishes.
  auto summary = run(desktop().apps->data_summary(id));
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_TRUE(reset_peak());
  const long before = peak_kib();
  auto sent = run(data_to_send(desktop().apps, id, "Velmo Cloud",
                               "on Velmo Cloud, Velmo Console gives them", true));
  const long rose = peak_kib() - before;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "This computer's data weighs 68.0 MB once sent (3 records, 3 files), more than the 64 "
            "MB Velmo Cloud takes with a first version: publish it as an empty app, or remove "
            "some files first.");
  // Reading the scans alone would take 51 MB, their text 68 MB more.
  EXPECT_LT(rose, 8 * 1024) << "the peak rose by " << rose << " KiB";
}

TEST_F(CarriedData, DataWithinTheLimitIsCarriedAsTheStoreHoldsIt) {
  const std::string id = scans(2, 1000);
  ASSERT_FALSE(id.empty());
  auto sent =
      run(data_to_send(desktop().apps, id, "the server", "the server's admins give them", true));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(sent->first);
  const auto& carried = *sent->first;
  auto data = run(desktop().apps->app_data(id));
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(carried.json, vc::json::dump(vc::json::Value(*data)));
  EXPECT_EQ(carried.bytes, carried.json.size());
  EXPECT_EQ(carried.records, 2u);
  EXPECT_EQ(carried.files, 2u);
  // Room for the upload's head, so the body is made in the same buffer.
  EXPECT_GE(carried.json.capacity(), carried.json.size() + cloud::CARRIED_ROOM);
  EXPECT_EQ(sent->second,
            "It starts with this computer's data: 2 records (Doc: 2) and 2 files (2 KB). Its "
            "users and their roles aren't sent: the server's admins give them.");
}

}  // namespace
}  // namespace desktop::testing
