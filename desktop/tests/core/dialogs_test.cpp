// The desktop's dialogs over the fake shell: the yes-or-no question and its
// three ways out, and the folder a script asks for (read, read and change,
// refused, Escape, the picker cancelled, a folder of another machine).

#include "desktop/dialogs.hpp"

#include "desktop_fixture.hpp"

namespace desktop::testing {
namespace {

using shell::DialogAnswer;
using shell::FileAnswer;
using shell::Picked;

// The address alone decides, never the path the shell gave beside it: `My%20Docs` has no path and
// still gives a folder, while the sftp row has one and gives none.
TEST(LocalFolder, OnlyAFileUrlOfThisMachine) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;  // as the shell gave it
    std::optional<std::string> local;
  };
  // Scheme and host match in either case, and an empty host or `localhost` means this machine.
  // Escapes are decoded to bytes, so `%C3%A9` becomes the two bytes c3 a9; a zero byte, a broken
  // escape such as `%zz` or a missing path gives no folder.
  const Case cases[] = {
      {"file:///home/me/Docs", "/home/me/Docs", "/home/me/Docs"},
      {"file:///home/me/My%20Docs", std::nullopt, "/home/me/My Docs"},
      {"file://localhost/srv/x", "/srv/x", "/srv/x"},
      {"FILE://LOCALHOST/srv/%C3%A9", std::nullopt, "/srv/\xc3\xa9"},
      {"file://otherhost/srv/x", "/srv/x", std::nullopt},
      {"sftp://host/srv/x", "/run/user/1/gvfs/x", std::nullopt},
      {"file:///a%00b", std::nullopt, std::nullopt},
      {"file:///a%zz", std::nullopt, std::nullopt},
      {"file:", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Picked picked{c.uri, c.path ? std::optional<fs::path>(*c.path) : std::nullopt};
    auto got = local_folder(picked);
    // Compared as strings because `fs::path` equality goes element by element and would let a
    // doubled separator pass.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.local) << c.uri;
  }
}

class DialogsTest : public DesktopTest {
 protected:
  void SetUp() override { make_state(); }
  // The answers have to be scripted before this is called, since it runs the whole exchange to its
  // end. The app's name and the reason given here come back in the texts the tests compare.
  std::optional<fs::path> choose(bool write) {
    Dialogs dialogs(shell_);
    api::local::registry::LocalApp app{"a1", "Shop", "/x/shop.velmodb", std::nullopt};
    return run(dialogs.choose(app, {"Pick the invoices", write}));
  }
};

// Answers are used in the order the dialogs appear: the first for the question, the second for the
// picker. A case with one answer therefore also says that no picker may follow.
TEST_F(DialogsTest, AskFirstThenPickAFolder) {
  struct Case {
    bool write;
    std::vector<FakeShell::Answer> answers;
    std::optional<std::string> chosen;
    std::size_t dialogs;  // shown
  };
  // In the last row the shell gives a usable looking path, but the address names the host `far`,
  // so the choice is dropped after both dialogs were shown.
  const Case cases[] = {
      {false, {DialogAnswer(0), FileAnswer(Picked{"file:///srv/in", fs::path("/srv/in")})},
       "/srv/in", 2},
      {true, {DialogAnswer(0), FileAnswer(Picked{"file:///srv/in", fs::path("/srv/in")})},
       "/srv/in", 2},
      {false, {DialogAnswer(1)}, std::nullopt, 1},             // "Refuse"
      {false, {DialogAnswer(std::nullopt)}, std::nullopt, 1},  // Escape, or closed
      {false, {DialogAnswer(0), FileAnswer(std::nullopt)}, std::nullopt, 2},  // cancelled
      {false, {DialogAnswer(0), FileAnswer(Picked{"file://far/srv/in", fs::path("/srv/in")})},
       std::nullopt, 2},
  };
  // The fake shell keeps the dialogs of earlier cases, so this marks where the current case's
  // begin. After the two dialogs of the first case it is 2, and the second case finds its question
  // at `shown[2]` and its picker at `shown[3]`.
  std::size_t before = 0;
  for (const auto& c : cases) {
    shell_->script_answers(c.answers);
    auto chosen = choose(c.write);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->string()) : std::nullopt, c.chosen);
    auto shown = shell_->dialogs();
    // It must stop the test here: with fewer dialogs the indexing below would run past the end.
    ASSERT_EQ(shown.size() - before, c.dialogs);
    const auto& question = std::get<shell::MessageDialog>(shown[before].dialog);
    EXPECT_EQ(question.title, "Shop");
    EXPECT_EQ(question.text,
              std::string("Shop asks for a folder:\n\n\u201cPick the invoices\u201d\n\nIt will be "
                          "able to ") +
                  (c.write ? "read and change" : "read") +
                  " the files of the folder you choose, until you revoke it.");
    EXPECT_EQ(question.buttons, (std::vector<std::string>{"Choose a folder\u2026", "Refuse"}));
    if (c.dialogs == 2) {
      const auto& picker = std::get<shell::FileDialog>(shown[before + 1].dialog);
      EXPECT_EQ(picker.mode, shell::FileDialog::Mode::folder);
      EXPECT_EQ(picker.title, "Pick the invoices");
      EXPECT_EQ(picker.folder, std::nullopt);
    }
    before = shown.size();
  }
}

// The only `shared_ptr` made here ends with the inner block, so the dialogs get a weak pointer
// that has expired. The result is the same empty one as for a refusal, with no error to tell them
// apart.
TEST_F(DialogsTest, AShellThatStoppedGivesNoFolder) {
  std::weak_ptr<shell::Shell> gone;
  {
    auto other = std::make_shared<FakeShell>();
    gone = other;
  }
  Dialogs dialogs(gone);
  api::local::registry::LocalApp app{"a1", "Shop", "/x/shop.velmodb", std::nullopt};
  EXPECT_EQ(run(dialogs.choose(app, {"Pick", false})), std::nullopt);
}

TEST_F(DialogsTest, ConfirmIsTrueOnlyForItsButton) {
  struct Case {
    DialogAnswer answer;
    bool yes;
  };
  const Case cases[] = {{0, true}, {1, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    shell_->script_answers({c.answer});
    auto yes = run(confirm(shell_, "Clear the list", "Clear it?\n\n- one\n- two", "Clear the list"));
    // Two levels: the outer result says whether an answer came at all, the inner one what it was.
    // Cancel and Escape are successes that hold false.
    ASSERT_TRUE(yes) << yes.error();
    EXPECT_EQ(*yes, c.yes);
  }
  // `shown` refers into this copy, so it needs a name that outlives the checks. The three cases
  // ask the same question, so looking at the last one is enough.
  const auto all = shell_->dialogs();
  const auto& shown = std::get<shell::MessageDialog>(all.back().dialog);
  EXPECT_EQ(shown.title, "Clear the list");
  EXPECT_EQ(shown.text, "Clear it?\n\n- one\n- two");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Clear the list", "Cancel"}));
  EXPECT_EQ(shown.kind, shell::MessageDialog::Kind::info);
}

// Unlike `choose`, which gives an empty result without a shell, `confirm` reports an error, so a
// caller can tell a stopped shell from a "no".
TEST_F(DialogsTest, ConfirmOnAStoppedShellIsAFailure) {
  shell_->terminate();
  auto yes = run(confirm(shell_, "T", "Q", "Go"));
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error(), "the window shell has stopped");
}

TEST_F(DialogsTest, AboutNamesTheProgramAndItsVersion) {
  const About a = about(*shell_);
  EXPECT_EQ(a.name, "Velmo Studio");
  // This literal has to change together with the project version, or it contradicts the comparison
  // below.
  EXPECT_EQ(a.version, "0.8.0");
  // The one version of the program is the build's project version, which
  // the updater compares too.
  EXPECT_EQ(a.version, VELMO_PROJECT_VERSION);
  EXPECT_EQ(shell::Config{}.version, VELMO_PROJECT_VERSION);
}

}  // namespace
}  // namespace desktop::testing
