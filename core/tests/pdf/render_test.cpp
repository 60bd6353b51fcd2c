// pdf.render end to end: a real app file, a real files folder, real workers.
#include "velmo_core/pdf/render.hpp"

#include <gtest/gtest.h>

#include "builtins/call_fixture.hpp"
#include "velmo_core/fleet/bundle.hpp"

namespace velmo_core::builtins::pdf {
namespace {

using namespace std::chrono_literals;

// The call and the arguments are held in this coroutine's frame, so they last until pdf_render is
// done. The turns are only pointed to and must outlive the task.
runtime::Task<std::optional<store::Outcome<json::Value>>> render(Call c, std::string args, Waits w,
                                                                 Turns* turns) {
  co_return co_await pdf_render(c, std::move(args), w, turns);
}

// The turn is held for as long as the returned pair lives.
runtime::Task<std::optional<Pair>> hold(Turns& turns, std::string app) {
  co_return co_await turn(turns, std::move(app));
}

// Gives each test an app with three templates, an empty files folder behind /files and two shared
// turns. The turns belong to the fixture, so one that a test holds also counts against the renders
// it starts through go().
class Rendering : public testing::CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is looked for here
    // before store_ is used.
    if (HasFatalFailure()) return;
    fleet::Bundle bundle{
        {{"app.json", "{}"},
         {"templates/quote.typ", "= Quote for #sys.inputs.who\n#pagebreak()\nTwo"},
         {"templates/broken.typ", "fine\n#let x = (\n"},
         {"templates/loop.typ", "#for i in range(100000) { for j in range(100000) { } }"}}};
    ASSERT_TRUE(store_->set_definition(bundle).ok());
    std::filesystem::create_directory(dir_.path() / "files");
    auto paths = std::make_shared<Paths>();
    paths->files = dir_.path() / "files";
    call_.emplace(Call{Allowed("s", {}), "run1", std::string("u1"), store_, nullptr, Answers(),
                       paths, logs_});
  }

  // Unwraps two layers: a task that failed or brought no value becomes an internal error, which no
  // case here expects, and otherwise the render's own outcome is passed on.
  store::Outcome<json::Value> go(const json::Value& args, Waits w = {}) {
    auto got = runtime::block_on(rt_, render(*call_, json::dump(args), w, &turns_));
    if (!got.ok() || !got->has_value()) return err(store::Error::internal("the task failed"));
    return std::move(**got);
  }
  std::string file(const std::string& name) {
    return velmo_test::bytes_of(dir_.file("files/" + name));
  }

  std::optional<Call> call_;
  Turns turns_{2};
};

TEST_F(Rendering, RefusesBeforeTypesetting) {
  struct Case {
    json::Value args;
    store::Code code;
    std::string start;
  } cases[] = {
      {{{"template", "quote.typ"}}, store::Code::invalid_argument, "the PDF: missing field `to`"},
      {{{"template", "quote.typ"}, {"to", "/files/a.pdf"}, {"x", 1}},
       store::Code::invalid_argument,
       "the PDF: unknown field `x`, expected one of `template`, `data`, `to`"},
      {{{"template", "quote"}, {"to", "/files/a.pdf"}},
       store::Code::invalid_argument,
       "quote: a template is a .typ file"},
      {{{"template", "quote.typ"}, {"to", "/files/quote.txt"}},
       store::Code::invalid_argument,
       "/files/quote.txt: pdf.render writes .pdf files"},
      {{{"template", "quote.typ"}, {"to", "/etc/a.pdf"}},
       store::Code::permission_denied,
       "/etc/a.pdf: "},
      {{{"template", "gone.typ"}, {"to", "/files/a.pdf"}},
       store::Code::not_found,
       "templates/gone.typ: the app has no such template"},
  };
  // Only the start of each message is compared: rfind with position 0 matches at the beginning or
  // not at all.
  for (const auto& c : cases) {
    auto got = go(c.args);
    ASSERT_FALSE(got.ok()) << c.args.dump();
    EXPECT_EQ(got.error().code, c.code) << got.error().message;
    EXPECT_EQ(got.error().message.rfind(c.start, 0), 0u) << got.error().message;
  }
  // A run without file areas hears why from the resolver.
  Call bare{Allowed("s", {}), "run1",    std::string("u1"), store_,
            nullptr,          Answers(), nullptr,           logs_};
  auto nowhere = runtime::block_on(
      rt_, render(bare, R"({"template": "quote.typ", "to": "/files/a.pdf"})", {}, &turns_));
  ASSERT_TRUE(nowhere.ok() && nowhere->has_value());
  ASSERT_FALSE(nowhere->value().ok());
  EXPECT_EQ(nowhere->value().error().code, store::Code::permission_denied);
  EXPECT_EQ(nowhere->value().error().message,
            "/files/a.pdf: not a file this script may write: /files, /tmp, or a folder the user "
            "gave it to write");
  // 4 MB of data as JSON text passes the measure, one byte more does not,
  // and is refused before it waits for a turn (every turn is taken here).
  auto app = hold(turns_, store_->path().string());
  // Turns go by the path of the app's database, so while `held` lives this app can't start another
  // render, though one of the two shared turns is free.
  auto held = runtime::block_on(rt_, std::move(app));
  ASSERT_TRUE(held.ok() && held->has_value());
  // As JSON the text gains two quotes, so kMaxData - 1 letters make kMaxData + 1 bytes. Dropping
  // one letter below brings it to the limit exactly.
  std::string text(kMaxData - 2 + 1, 'x');
  auto over = go({{"template", "quote.typ"}, {"to", "/files/a.pdf"}, {"data", text}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "a template's data is 4 MB at most");
  text.pop_back();
  // With the data accepted, the render waits for the held turn, and one second is enough to see it
  // give up. The data is a string and no dict, but that isn't reached without a turn.
  Waits quick;
  quick.turn = 1s;
  auto waited = go({{"template", "quote.typ"}, {"to", "/files/a.pdf"}, {"data", text}}, quick);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().code, store::Code::unavailable);
  EXPECT_EQ(waited.error().message, "the server is typesetting other PDFs: try again in a moment");
}

// The ending .PDF is accepted in capitals and kept as written, in the file's name, in the answer
// and in the log. The template's leading slash is dropped in the log.
TEST_F(Rendering, WritesThePdfAndLogsIt) {
  auto got = go(
      {{"template", "/templates/quote.typ"}, {"data", {{"who", "Ada"}}}, {"to", "/files/q.PDF"}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (json::Value{{"path", "/files/q.PDF"}, {"pages", 2}}));
  std::string pdf = file("q.PDF");
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  // The render leaves one entry under the run's id, and its byte count is the size of the file on
  // disk.
  auto entries = logs_->run("run1");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].message(), "pdf.render templates/quote.typ");
  auto details = (*entries)[0].details();
  EXPECT_EQ(details["bytes"], pdf.size());
  EXPECT_EQ(details["pages"], 2);
  EXPECT_EQ(details["path"], "/files/q.PDF");
}

// Both ways to fail, an error in the template and a passed deadline, must leave the file already
// at that path untouched.
TEST_F(Rendering, AFailureLeavesTheOldFile) {
  std::ofstream(dir_.file("files/q.pdf")) << "old pdf";
  auto got = go({{"template", "broken.typ"}, {"to", "/files/q.pdf"}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, store::Code::invalid_argument);
  EXPECT_EQ(got.error().message.rfind("the PDF wasn't made: templates/broken.typ:2: ", 0), 0u)
      << got.error().message;
  Waits short_deadline;
  // The deadline covers the typesetting alone. It is cut to 2s so that the endless template is
  // stopped soon, and the message names this same figure.
  short_deadline.typeset = 2s;
  auto looped = go({{"template", "loop.typ"}, {"to", "/files/q.pdf"}}, short_deadline);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().code, store::Code::resource_exhausted);
  EXPECT_EQ(looped.error().message,
            "templates/loop.typ took longer than 2s to typeset: it was stopped");
  EXPECT_EQ(file("q.pdf"), "old pdf");
  // One entry in the folder means that no partial or temporary file stayed beside the old one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "files"), {}), 1);
  auto entries = logs_->run("run1");
  ASSERT_TRUE(entries.ok());
  // Only a PDF that was made is logged.
  EXPECT_TRUE(entries->empty());
}

}  // namespace
}  // namespace velmo_core::builtins::pdf
