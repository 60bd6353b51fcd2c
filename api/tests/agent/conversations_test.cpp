// The conversation store on real folders: ids that reach the file system,
// the list and what it leaves out, the file's form, saving, renaming and
// removing, token sums, and saves of one conversation from two threads.

#include "api/agent/conversations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "../served.hpp"
#include "velmo_core/json/reader.hpp"

namespace api::agent {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

// Runs a Conversations store on temporary folders and checks both what its calls return and what
// ends up on disk. put_file plants raw bytes, broken ones included, file_text reads back exactly
// what a save wrote, and sample builds a small valid record that the tests alter. A test that
// touches the disk makes its own TempDir first, so no state passes from one test to another.
// Refusals come back as error text that the tests compare, so changing the wording of a message
// breaks them.
void put_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Binary mode and the raw stream iterators keep each byte, so spacing and line ends count in a
// comparison. A file that can't be opened gives an empty string, not a failure.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The defaults are fixed, so the file's bytes can be spelled out in a test. The tests vary the id,
// which names the file, and the update time, which decides the place in the list.
Conversation sample(std::string id, std::string updated = "2026-01-02T03:04:05Z") {
  Conversation c;
  c.id = std::move(id);
  c.title = "Orders";
  c.created_at = "2026-01-01T00:00:00Z";
  c.updated_at = std::move(updated);
  c.system = "You help.";
  // The "é" takes two bytes in UTF-8, so the file test also shows that such text is written as it
  // is and not as an escape.
  c.messages =
      vc::json::Value::parse(R"([{"role":"user","content":[{"type":"text","text":"hi é"}]},)"
                             R"({"role":"assistant","content":[{"type":"text","text":"hello"}]}])");
  return c;
}

TEST(Conversations, OnlyLettersDigitsAndDashNameAFile) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  struct Case {
    std::string id;
    const char* refusal;  // none: accepted
  };
  // The refusal quotes the id as a JSON string: a quote mark and a line break come back escaped,
  // while "é" stays as it is. Capitals, digits and the dash pass, as "A-9" shows.
  const Case cases[] = {
      {"../x", R"(no conversation "../x")"},     {"", R"(no conversation "")"},
      {"a b", R"(no conversation "a b")"},       {"é", "no conversation \"é\""},
      {"a\"b\n", R"(no conversation "a\"b\n")"}, {"A-9", nullptr},
  };
  for (const Case& c : cases) {
    auto path = store.path(c.id);
    // An accepted id gives a path even though no such file exists yet; path only checks the name.
    if (!c.refusal) {
      ASSERT_TRUE(path) << c.id;
      EXPECT_EQ(*path, dir.path() / "agent" / "A-9.json");
      continue;
    }
    ASSERT_FALSE(path) << c.id;
    EXPECT_EQ(path.error(), c.refusal);
    // The calls that take an id must refuse it with the same words as path, so none of them can
    // reach the disk with an unchecked name.
    EXPECT_EQ(store.get(c.id).error(), c.refusal);
    EXPECT_EQ(store.remove(c.id).error(), c.refusal);
    EXPECT_EQ(store.rename(c.id, "t").error(), c.refusal);
    Conversation named = sample(c.id);
    EXPECT_EQ(store.save(named).error(), c.refusal);
  }
  // The refused save made the folder, and nothing in it.
  EXPECT_TRUE(fs::is_empty(dir.path() / "agent"));
  // "../x" joined to the agent folder would land here, one level above it.
  EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
}

TEST(Conversations, TheFileIsCompactInTableOrder) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  EXPECT_TRUE(store.list().empty());
  Conversation c = sample("c1");
  // The counts go in under the model's names, such as input_tokens, and the file holds them as
  // inputTokens.
  c.usage.add(vc::json::Value::parse(R"({"input_tokens":7,"output_tokens":3})"));
  // Position 10 is set before 9, yet the file has "9" first: positions are ordered as numbers.
  // Ordered as text, "10" would come before "9".
  c.attached[10] = {{"b.png", "image/png", 4}};
  c.attached[9] = {{"a.pdf", "application/pdf", 12}, {"n.txt", "text/plain", 0}};
  ASSERT_TRUE(store.save(c));
  EXPECT_EQ(file_text(dir.path() / "agent" / "c1.json"),
            R"({"id":"c1","title":"Orders","createdAt":"2026-01-01T00:00:00Z",)"
            R"("updatedAt":"2026-01-02T03:04:05Z","system":"You help.","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"hi é"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"hello"}]}],)"
            R"("usage":{"inputTokens":7,"outputTokens":3,"cacheReadInputTokens":0,)"
            R"("cacheCreationInputTokens":0},"attached":{"9":[{"name":"a.pdf",)"
            R"("type":"application/pdf","size":12},{"name":"n.txt","type":"text/plain",)"
            R"("size":0}],"10":[{"name":"b.png","type":"image/png","size":4}]}})");
  auto back = store.get("c1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  // A save goes through a ".saving" file beside the target; after a successful save it must be
  // gone.
  EXPECT_FALSE(fs::exists(dir.path() / "agent" / "c1.json.saving"));
}

TEST(Conversations, AFileWithoutUsageOrAttachedReadsAndSavesWithUsageOnly) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  // The times "a" and "b" show that reading takes them as plain text. The unknown key "extra" is
  // passed over on reading and so is lost with the next save.
  put_file(store.folder() / "old.json",
           R"({"id":"old","title":"T","createdAt":"a","updatedAt":"b","system":"s",)"
           R"("messages":[],"extra":{"x":[1,2]}})");
  auto old = store.get("old");
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->usage, Usage{});
  EXPECT_TRUE(old->attached.empty());
  // Saving what was read adds the usage with four zeros, but an empty attached map writes no key.
  ASSERT_TRUE(store.save(*old));
  EXPECT_EQ(file_text(store.folder() / "old.json"),
            R"({"id":"old","title":"T","createdAt":"a","updatedAt":"b","system":"s",)"
            R"("messages":[],"usage":{"inputTokens":0,"outputTokens":0,)"
            R"("cacheReadInputTokens":0,"cacheCreationInputTokens":0}})");
}

TEST(Conversations, ReadingRefusesWhatIsNoConversation) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  // An object left open after the system text; each case adds its own ending, so a bad ending is
  // the one thing wrong with it.
  const std::string head = R"({"id":"x","title":"T","createdAt":"a","updatedAt":"b","system":"s")";
  struct Case {
    const char* what;
    std::string text;
    std::string reason;  // after "{path}: "; empty when the file reads
  };
  // The reasons are parts of the parser's message, not the whole of it. In the last case position
  // "0" comes twice: the later list replaces the first, and the unknown key "more" is ignored. A
  // top-level key given twice, such as title, is refused instead.
  const Case cases[] = {
      {"a list", "[]", "invalid length 0, expected struct Conversation with 8 elements"},
      {"no messages", head + "}", "missing field `messages`"},
      {"a key twice", head + R"(,"title":"U","messages":[]})", "duplicate field `title`"},
      {"messages not a list", head + R"(,"messages":{}})", "invalid type"},
      {"usage short of a count",
       head + R"(,"messages":[],"usage":{"inputTokens":1,"outputTokens":2,)"
              R"("cacheReadInputTokens":3}})",
       "missing field `cacheCreationInputTokens`"},
      {"a negative count",
       head + R"(,"messages":[],"usage":{"inputTokens":-1,"outputTokens":2,)"
              R"("cacheReadInputTokens":3,"cacheCreationInputTokens":4}})",
       "invalid value: integer `-1`, expected u64"},
      {"a position that is no number", head + R"(,"messages":[],"attached":{"one":[]}})",
       "invalid value: string \"one\""},
      {"an attached record without its size",
       head + R"(,"messages":[],"attached":{"0":[{"name":"a","type":"t"}]}})",
       "missing field `size`"},
      {"trailing bytes", head + R"(,"messages":[]} x)", "trailing characters"},
      {"broken inside the messages", head + R"(,"messages":[{"a":}]})", "expected value"},
      {"cut inside the messages", head + R"(,"messages":[{"a":[)", "EOF while parsing"},
      {"messages that are null", head + R"(,"messages":null})", "invalid type: null"},
      {"nested too deep",
       head + R"(,"messages":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
      {"a position twice keeps the later list",
       head + R"(,"messages":[],"attached":{"0":[{"name":"a","type":"t","size":1}],)"
              R"("0":[{"name":"b","type":"u","size":2,"more":true}]}})",
       ""},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same x.json, so the list holds either that one conversation or
    // nothing.
    put_file(store.folder() / "x.json", c.text);
    auto got = store.get("x");
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      ASSERT_EQ(got->attached.size(), 1u);
      EXPECT_EQ(got->attached.at(0), (std::vector<Attached>{{"b", "u", 2}}));
      EXPECT_EQ(store.list().size(), 1u) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    const std::string prefix = (store.folder() / "x.json").string() + ": ";
    // rfind from position 0 is a starts-with test: the message must open with the file's path, so
    // a reader knows which file is broken.
    EXPECT_EQ(got.error().rfind(prefix, 0), 0u) << got.error();
    EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.what << ": " << got.error();
    EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    // A file that get refuses is left out of the list without an error, so one broken file can't
    // hide the others.
    EXPECT_TRUE(store.list().empty()) << c.what;
  }
  // A missing file is worded like a refused id, without a path.
  EXPECT_EQ(store.get("missing").error(), R"(no conversation "missing")");
}

TEST(Conversations, TheListIsNewestFirstInTheFolderOrderAndLeavesOutTheRest) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  // Three equal update times, so their order in the list can't come from the time.
  ASSERT_TRUE(store.save(sample("p", "2026-03-01T00:00:00Z")));
  ASSERT_TRUE(store.save(sample("q", "2026-03-01T00:00:00Z")));
  ASSERT_TRUE(store.save(sample("r", "2026-03-01T00:00:00Z")));
  Conversation later = sample("later", "2026-04-01T00:00:00Z");
  later.usage.add(vc::json::Value::parse(R"({"input_tokens":5,"cache_read_input_tokens":2})"));
  ASSERT_TRUE(store.save(later));
  ASSERT_TRUE(store.save(sample("older", "2025-01-01T00:00:00Z")));
  // Left out: a save's leftover, a list, no messages, a bare ".json", a
  // folder and a link named like conversations.
  put_file(store.folder() / "later.json.saving", sample("saving", "2027-01-01T00:00:00Z").text());
  // The files to be left out carry times that would sort first: 2027 is later than any saved one,
  // and "9" is greater than "2026" when compared as text. Listed by mistake, they would show at
  // the front.
  put_file(store.folder() / "list.json", "[]");
  put_file(store.folder() / "bare.json",
           R"({"id":"bare","title":"T","createdAt":"a","updatedAt":"9","system":"s"})");
  put_file(store.folder() / ".json", sample("dot", "2027-01-01T00:00:00Z").text());
  fs::create_directories(store.folder() / "dir.json");
  // Following the link would list the conversation "p" twice.
  fs::create_symlink(store.folder() / "p.json", store.folder() / "link.json");

  // The folder's own order of the three equal ones.
  std::vector<std::string> equal;
  // The order of a directory_iterator is unspecified, so the test reads it from the folder instead
  // of assuming p, q, r. It does so after the last file is made, since a new entry could change
  // the order.
  for (const auto& e : fs::directory_iterator(store.folder())) {
    const std::string name = e.path().filename().string();
    if (name == "p.json" || name == "q.json" || name == "r.json") {
      equal.push_back(name.substr(0, 1));
    }
  }
  auto list = store.list();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["id"].get<std::string>());
  ASSERT_EQ(ids, (std::vector<std::string>{"later", equal[0], equal[1], equal[2], "older"}));
  // An entry has just the id, title, update time and usage; the messages and the system text stay
  // out of it.
  EXPECT_EQ(vc::json::dump(list[0]),
            R"({"id":"later","title":"Orders","updatedAt":"2026-04-01T00:00:00Z",)"
            R"("usage":{"inputTokens":5,"outputTokens":0,"cacheReadInputTokens":2,)"
            R"("cacheCreationInputTokens":0}})");
  for (const auto& s : list) EXPECT_TRUE(s.contains("usage"));

  // The next save of that conversation replaces its leftover.
  ASSERT_TRUE(store.save(later));
  EXPECT_FALSE(fs::exists(store.folder() / "later.json.saving"));
}

TEST(Conversations, NoFolderListsNothingAndTheFirstSaveMakesIt) {
  api::testing::TempDir dir;
  // Neither "apps" nor "a1" exists, so the first save has to make the parents too.
  Conversations store(dir.path() / "apps" / "a1" / "agent");
  EXPECT_TRUE(store.list().empty());
  ASSERT_TRUE(store.save(sample("first")));
  EXPECT_EQ(store.list().size(), 1u);
}

TEST(Conversations, RenameTrimsAndCutsAndKeepsTheListOrder) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  ASSERT_TRUE(store.save(sample("a", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(store.save(sample("b", "2026-02-01T00:00:00Z")));
  std::string long_title;
  // Alternates one-byte "x" and two-byte "é", so a cut counted in bytes gives another result than
  // one counted in code points.
  for (int i = 0; i < 200; ++i) long_title += (i % 2 ? "é" : "x");
  struct Case {
    std::string title;
    std::string stored;  // empty: refused
  };
  // Trimming covers Unicode spaces such as U+2003, U+00A0 and U+3000 as well as ASCII ones, and a
  // title with nothing left is refused. The long title is cut to 120 code points: 60 pairs of "x"
  // and "é" at 3 bytes a pair, 180 bytes.
  const Case cases[] = {
      {"   ", ""},
      {"\u2003\t\n", ""},
      {"  Invoices  ", "Invoices"},
      {"\u00a0Stock\u3000", "Stock"},
      {long_title, long_title.substr(0, 60 * 3)},
  };
  for (const Case& c : cases) {
    auto renamed = store.rename("a", c.title);
    if (c.stored.empty()) {
      EXPECT_EQ(renamed.error(), "a conversation needs a title");
      continue;
    }
    ASSERT_TRUE(renamed) << renamed.error();
    auto back = store.get("a");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title, c.stored);
    // Renaming must not touch the update time, or "a" would move in the list.
    EXPECT_EQ(back->updated_at, "2026-01-01T00:00:00Z");
  }
  EXPECT_EQ(vc::text::code_points(store.get("a")->title), 120u);
  // "b" has the later time and still comes first after the renames of "a".
  EXPECT_EQ(store.list()[0]["id"], "b");
  EXPECT_EQ(store.rename("none", "x").error(), R"(no conversation "none")");
}

TEST(Conversations, RemovingAMissingOneFails) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  ASSERT_TRUE(store.save(sample("gone")));
  EXPECT_TRUE(store.remove("gone"));
  EXPECT_EQ(store.remove("gone").error(), R"(no conversation "gone")");
  // A folder with a conversation's file name counts as no conversation, and remove must leave it
  // in place.
  fs::create_directories(store.folder() / "dir.json");
  EXPECT_EQ(store.remove("dir").error(), R"(no conversation "dir")");
  EXPECT_TRUE(fs::exists(store.folder() / "dir.json"));
}

TEST(Conversations, SavingFailsWithTheSystemsWords) {
  api::testing::TempDir dir;
  put_file(dir.path() / "file", "x");
  // The parent of this folder is a regular file, so making the folder fails with ENOTDIR.
  Conversations under_a_file(dir.path() / "file" / "agent");
  auto failed = under_a_file.save(sample("a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::strerror(ENOTDIR));

  Conversations store(dir.path() / "agent");
  ASSERT_TRUE(store.save(sample("a")));
  // A folder where the file goes: the rename fails and the old file stays.
  fs::create_directories(store.folder() / "b.json" / "inside");
  failed = store.save(sample("b"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::strerror(EISDIR));
  EXPECT_TRUE(store.get("a"));
}

// The read bound is the save's too: a record that fills it is kept, one
// byte more is refused in plain words and the file stays as it was, still
// read and listed. (Each save of 64 MiB takes seconds under the sanitizers:
// there are only the two.)
TEST(Conversations, ASaveGoesUpToTheReadBoundAndNoFurther) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  Conversation full = sample("big");
  // What the record still lacks to reach the bound. Each added "x" is one byte and needs no
  // escape, so adding this many fills the file exactly.
  const std::size_t room = conversation_cap - full.text().size();
  full.messages[1]["content"][0]["text"] = "hello" + std::string(room, 'x');
  ASSERT_TRUE(store.save(full));
  const fs::path file = store.folder() / "big.json";
  ASSERT_EQ(fs::file_size(file), conversation_cap);
  auto bytes = [&file] {
    std::string out(fs::file_size(file), '\0');
    std::ifstream(file, std::ios::binary)
        .read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
  };
  const std::string kept = bytes();

  Conversation over = std::move(full);
  // One character longer than "Orders", so the record is one byte over the bound.
  over.title = "Orders!";
  auto refused = store.save(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the conversation is larger than 64 MiB, the most the agent keeps");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a failure.
  EXPECT_TRUE(bytes() == kept);
  EXPECT_FALSE(fs::exists(store.folder() / "big.json.saving"));
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "big");
  EXPECT_EQ(listed[0]["title"], "Orders");
}

TEST(Usage, AddsOnlyNonNegativeIntegersAndStopsAtTheTop) {
  Usage u;
  // Only the 10 counts: a negative number, a fraction and a number given as text are each skipped,
  // without spoiling the valid count beside them.
  u.add(vc::json::Value::parse(
      R"({"input_tokens":10,"output_tokens":-1,"cache_read_input_tokens":2.5,)"
      R"("cache_creation_input_tokens":"4"})"));
  EXPECT_EQ(u, (Usage{10, 0, 0, 0}));
  // 3.0 is skipped although its value is whole, because JSON reads it as a floating-point number.
  u.add(vc::json::Value::parse(R"({"output_tokens":3.0,"cache_creation_input_tokens":null})"));
  EXPECT_EQ(u, (Usage{10, 0, 0, 0}));
  u.add(vc::json::Value::parse("[1,2]"));
  // 10 plus the largest 64-bit value would wrap around to 9; the sum stays at the top instead, and
  // the 5 added next leaves it there.
  u.add(vc::json::Value::parse(R"({"input_tokens":18446744073709551615,"output_tokens":2})"));
  u.add(vc::json::Value::parse(R"({"input_tokens":5,"cache_read_input_tokens":7})"));
  EXPECT_EQ(u, (Usage{UINT64_MAX, 2, 7, 0}));
  EXPECT_EQ(vc::json::dump(u.json()), R"({"inputTokens":18446744073709551615,"outputTokens":2,)"
                                      R"("cacheReadInputTokens":7,"cacheCreationInputTokens":0})");
}

TEST(Conversations, TwoThreadsSavingOneConversationLeaveAWholeFile) {
  api::testing::TempDir dir;
  Conversations store(dir.path() / "agent");
  // Two records of different sizes, so an interleaved file would not parse.
  Conversation small = sample("same");
  Conversation large = sample("same");
  // 256 KiB against a few hundred bytes, so the two saves take different numbers of bytes to
  // write.
  large.system = std::string(256 << 10, 'y');
  // Two spellings of one folder still name one file.
  auto saver = [](fs::path folder, const Conversation& c) {
    // Each thread has its own store object, so a lock held inside one object would not keep the
    // two apart.
    Conversations own(std::move(folder));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(own.save(c));
  };
  // cref hands over the records without copying them; both outlive the threads, which are joined
  // below.
  std::thread one(saver, dir.path() / "agent", std::cref(small));
  std::thread two(saver, dir.path() / "." / "agent", std::cref(large));
  one.join();
  two.join();
  auto back = store.get("same");
  ASSERT_TRUE(back) << back.error();
  // Which thread saves last is open, so either record will do, but it must be one of them whole.
  EXPECT_TRUE(*back == small || *back == large);
  EXPECT_EQ(store.list().size(), 1u);
}

}  // namespace
}  // namespace api::agent
