// Flow runs that ask the user for a folder, on a real app file with a
// scripted asker: each answer (a grant, a refusal, a failure of the dialog)
// and what the thrown-away attempts leave behind (no writes, no messages),
// and the bound on questions per run.

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "fixture.hpp"
#include "velmo_core/store/memory_vault.hpp"

namespace api::testing {
namespace {

namespace fs = std::filesystem;

// Answers each question with the next answer of its script; a grant is kept
// and shown to later attempts, as the desktop keeps it.
class ScriptedAsker : public FolderAsker {
 public:
  struct Answer {
    enum class Kind { grant, decline, fail } kind;
    std::string text;  // grant: the folder; fail: the failure text
  };

  explicit ScriptedAsker(std::deque<Answer> script) : script_(std::move(script)) {}

  std::vector<vc::folders::GrantedFolder> granted() override {
    std::lock_guard lock(mutex_);
    ++looks_;
    return grants_;
  }

  http::Task<vc::Result<std::optional<vc::folders::GrantedFolder>, std::string>> ask(
      vc::folders::FolderRequest request) override {
    Answer next;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request);
      if (script_.empty()) co_return vc::err(std::string("the test asked once too often"));
      next = std::move(script_.front());
      script_.pop_front();
    }
    switch (next.kind) {
      case Answer::Kind::fail:
        co_return vc::err(std::move(next.text));
      case Answer::Kind::decline:
        co_return std::optional<vc::folders::GrantedFolder>();
      case Answer::Kind::grant:
        break;
    }
    std::lock_guard lock(mutex_);
    vc::folders::GrantedFolder grant{request, next.text, "g" + std::to_string(grants_.size() + 1)};
    grants_.push_back(grant);
    co_return std::optional<vc::folders::GrantedFolder>(std::move(grant));
  }

  std::vector<vc::folders::FolderRequest> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  int looks() const {
    std::lock_guard lock(mutex_);
    return looks_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<vc::folders::GrantedFolder> grants_;
  std::vector<vc::folders::FolderRequest> asked_;
  int looks_ = 0;
};

using Kind = ScriptedAsker::Answer::Kind;

class FlowRunAskerTest : public RunsFixture {
 protected:
  void SetUp() override {
    RunsFixture::SetUp();
    use_mail();
  }

  fs::path folder(const std::string& name) {
    fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
};

// Each attempt writes a record and queues a message before it needs the
// folder (its question is the input's), then writes a file into it.
constexpr std::string_view export_script = R"({"export": {"trigger": {"type": "button"},
  "services": ["mail"], "steps": [
    {"create": {"table": "deals", "values": {"title": "exported"}}},
    {"mail": {"to": "ann@example.org", "subject": "Export", "text": "done"}},
    {"id": "where", "askFolder": {"message": "=input.question", "write": true}},
    {"files": {"write": "=where + '/export.txt'", "text": "deals"}},
    {"return": "=where"}]}})";

TEST_F(FlowRunAskerTest, EachAnswerToTheQuestion) {
  const std::string at = "/scripts/export/steps/2/askFolder";
  const fs::path chosen = folder("chosen");
  struct Case {
    std::string question;
    ScriptedAsker::Answer answer;
    std::optional<std::string> value;  // none: failed with `failure`
    std::string failure;
    std::string deals;                // records kept, in all
    std::size_t sent;                 // messages handed to the sender, in all
    std::vector<std::string> logged;  // the run's entries of kind service
  };
  const Case cases[] = {
      // The first attempt is thrown away whole; the second has the folder.
      {"Where to save?",
       {Kind::grant, chosen.string()},
       R"("/granted/g1")",
       "",
       "1",
       1,
       {"mail.send: sent"}},
      // The second attempt meets the refusal, fails and keeps nothing.
      {"Where else?",
       {Kind::decline, ""},
       std::nullopt,
       at + ": the user refused to give a folder",
       "1",
       1,
       {"1 message(s) not sent: the run didn't keep its writes"}},
      // A failing dialog ends the run with its text; the attempt's message
      // goes without an entry.
      {"Where at all?",
       {Kind::fail, "the dialog could not open"},
       std::nullopt,
       "the dialog could not open",
       "1",
       1,
       {}},
  };
  scripts(export_script);
  std::deque<ScriptedAsker::Answer> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  auto scripted = std::make_shared<ScriptedAsker>(std::move(answers));
  asker = scripted;
  std::vector<vc::folders::FolderRequest> asked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    Value input = Value::object();
    input["input"]["question"] = c.question;
    auto run = send("export", input, member("u1"));
    ASSERT_TRUE(run) << run.error().message;
    if (c.value) {
      ASSERT_TRUE(run->result) << run->result.error();
      EXPECT_EQ(run->result->dump(), *c.value);
    } else {
      ASSERT_FALSE(run->result);
      EXPECT_EQ(run->result.error(), c.failure);
    }
    asked.push_back({c.question, true});
    EXPECT_EQ(scripted->asked(), asked);
    EXPECT_EQ(column(R"(SELECT count(*) FROM "deals")"), std::vector<std::string>{c.deals});
    EXPECT_EQ(sender->count(), c.sent);
    std::vector<std::string> logged;
    for (const auto& e : entries(run->id)) {
      if (e.kind() == vc::logs::Kind::service) logged.emplace_back(e.message());
    }
    EXPECT_EQ(logged, c.logged);
  }
  std::ifstream exported(chosen / "export.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(exported), {}), "deals");
}

TEST_F(FlowRunAskerTest, TheSixthQuestionIsRefused) {
  // Each folder granted leads the flow to the next question; a run asks
  // five times at most, and its sixth attempt is told no one may be asked.
  Value steps = Value::array();
  for (int i = 1; i <= 6; ++i) {
    steps.push_back(
        json_of(R"({"askFolder": {"message": "folder )" + std::to_string(i) + R"("}})"));
  }
  steps.push_back(json_of(R"({"return": "all"})"));
  Value doc = Value::object();
  doc["many"] = json_of(R"({"trigger": {"type": "button"}})");
  doc["many"]["steps"] = steps;
  scripts(doc.dump());
  std::deque<ScriptedAsker::Answer> answers;
  for (int i = 1; i <= 6; ++i) answers.push_back({Kind::grant, folder("f" + std::to_string(i))});
  auto scripted = std::make_shared<ScriptedAsker>(std::move(answers));
  asker = scripted;

  auto run = send("many", Value::object(), member("u1"));
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(run->result);
  EXPECT_EQ(run->result.error(),
            "/scripts/many/steps/5/askFolder: not available on this server: only the desktop app "
            "can ask the user");
  const auto asked = scripted->asked();
  ASSERT_EQ(asked.size(), 5u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].message, "folder " + std::to_string(i + 1));
  }
  EXPECT_EQ(scripted->looks(), 6);
  auto logged = entries(run->id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level().name(), "error");
}

TEST_F(FlowRunAskerTest, ARefusedRequestIsNotAskedAgainInTheRun) {
  // Two steps with the same question: the second meets the refusal the
  // first got, without a second dialog (each step fails, and its `onError`
  // goes on); a later run may ask again.
  scripts(R"({"twice": {"trigger": {"type": "button"}, "steps": [
    {"id": "a", "askFolder": {"message": "Which folder?"}, "onError": [{"set": {"seen": 1}}]},
    {"id": "b", "askFolder": {"message": "Which folder?"}, "onError": [{"set": {"seen": 2}}]},
    {"return": "=[a, b]"}]}})");
  auto scripted = std::make_shared<ScriptedAsker>(
      std::deque<ScriptedAsker::Answer>{{Kind::decline, ""}, {Kind::decline, ""}});
  asker = scripted;
  for (std::size_t runs = 1; runs <= 2; ++runs) {
    auto run = send("twice", Value::object(), member("u1"));
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_TRUE(run->result) << run->result.error();
    EXPECT_EQ(run->result->dump(), "[null,null]");
    EXPECT_EQ(scripted->asked().size(), runs);
  }
}

}  // namespace
}  // namespace api::testing
