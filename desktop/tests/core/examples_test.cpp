// The example apps as the build packs them: each is a whole app that the
// whole-app check finds nothing wrong with, named as its copies are offered,
// with records to look at.

#include <map>

#include "desktop/apps/app_files.hpp"
#include "desktop_fixture.hpp"
#include "velmo_core/store/store.hpp"

namespace desktop::testing {
namespace {

class PackedExamplesTest : public DesktopTest {
 protected:
  void SetUp() override { make_state(); }
};

TEST_F(PackedExamplesTest, EachExampleIsAFinishedAppWithoutAProblem) {
  struct Expected {
    std::string name;
    std::uint64_t records;
    std::string summary;
  };
  const std::map<std::string, Expected> expected = {
      {"gift-list", {"Gift list", 8, "8 records (People: 3, Gifts: 5)"}},
      {"crm", {"Small CRM", 11, "11 records (Companies: 3, Contacts: 4, Deals: 4)"}},
  };
  for (const auto& example : examples()) {
    const std::string name(example.name);
    SCOPED_TRACE(name);
    const fs::path built = fs::path(VELMO_EXAMPLES_BUILT) / (name + ".velmodb");
    ASSERT_TRUE(fs::is_regular_file(built));
    // Nothing but the file itself: no log beside it to ship or to lose.
    EXPECT_FALSE(fs::exists(built.string() + "-wal"));
    const fs::path copy = temp_->path() / (name + ".velmodb");
    ASSERT_TRUE(copy_app_file(built, copy));
    EXPECT_EQ(velmo_core::appfile::name(copy), expected.at(name).name);
    EXPECT_EQ(suggested_name(example), expected.at(name).name);

    auto added = run(desktop().apps->add(copy));
    ASSERT_TRUE(added) << added.error();
    auto problems = run(desktop().apps->check(added->id));
    ASSERT_TRUE(problems) << problems.error();
    for (const auto& p : *problems) ADD_FAILURE() << p.file << ":" << p.line.value_or(0) << ": " << p.message;
    auto summary = run(desktop().apps->data_summary(added->id));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->records(), expected.at(name).records);
    EXPECT_EQ(summary->describe(), expected.at(name).summary);
  }
}

}  // namespace
}  // namespace desktop::testing
