// What the panel shows of a stored conversation, and which blocks of a
// response are kept after a fallback.

#include "api/agent/display.hpp"

#include <gtest/gtest.h>

namespace api::agent {
namespace {

namespace vc = velmo_core;

// Checks two pure functions on hand-written values, with no files involved. shown turns a stored
// conversation into what the panel displays, and echoable picks the blocks of a response to keep.
// with_messages wraps a JSON message list in a conversation whose other fields are fixed, so a
// case differs just in its messages and attachment records. Results are compared as dumped text,
// which makes the order of keys part of the check.
Conversation with_messages(const char* messages) {
  Conversation c;
  c.id = "c1";
  c.title = "Stock";
  c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
  c.system = "hidden";
  c.messages = vc::json::Value::parse(messages);
  c.usage = {1, 2, 3, 4};
  return c;
}

// The system text and both times are absent from what is shown, while the usage is there even
// without messages.
TEST(Shown, AConversationWithoutMessages) {
  Conversation c = with_messages("[]");
  EXPECT_EQ(vc::json::dump(shown(c)),
            R"({"id":"c1","title":"Stock","usage":{"inputTokens":1,"outputTokens":2,)"
            R"("cacheReadInputTokens":3,"cacheCreationInputTokens":4},"messages":[]})");
}

TEST(Shown, TheCasesOfEachKindOfMessage) {
  struct Case {
    const char* what;
    const char* messages;
    // Keyed by the position of the message in the stored list; the records in a list belong to
    // that message's attachments in order.
    std::map<std::uint64_t, std::vector<Attached>> attached;
    const char* items;
  };
  // In the first case the one record covers the first image, so the second falls back to its own
  // title and size 0. A tool call's "failed" comes from a result in a later message with the same
  // id, and only a true boolean sets it: the text "true" does not. A missing or non-text id counts
  // as "", so such a call pairs with a result whose id is "". In the last case the empty assistant
  // message shows nothing but still counts, so the record is found at 2.
  const Case cases[] = {
      {"one text and two images, one record",
       R"([{"role":"user","content":[{"type":"text","text":"see"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
       R"({"type":"image","title":"two.gif","source":{"type":"base64","media_type":"image/gif","data":"BBBB"}}]}])",
       {{0, {{"one.png", "image/png", 3}}}},
       R"([{"role":"user","text":"see","attachments":[)"
       R"({"name":"one.png","type":"image/png","size":3,"preview":"data:image/png;base64,AAAA"},)"
       R"({"name":"two.gif","type":"image/gif","size":0,"preview":"data:image/gif;base64,BBBB"}]}])"},
      {"an image without a title or record, a document without a preview",
       R"([{"role":"user","content":[{"type":"image","source":{"data":"CC=="}},)"
       R"({"type":"document","title":"a.pdf","source":{"media_type":"application/pdf","data":"DD=="}}]}])",
       {},
       R"([{"role":"user","text":"","attachments":[{"name":"image","type":"","size":0,)"
       R"("preview":"data:;base64,CC=="},{"name":"a.pdf","type":"application/pdf","size":0}]}])"},
      {"two texts",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},)"
       R"({"type":"text","text":7}]}])",
       {},
       R"([{"role":"user","text":"a\n\nb","attachments":[]}])"},
      {"tool results only, and a plain string",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]},)"
       R"({"role":"user","content":"plain"}])",
       {},
       "[]"},
      {"thinking, text and a tool call",
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},)"
       R"({"type":"text","text":"done"},{"type":"tool_use","id":"t1","name":"check_app","input":{}},)"
       R"({"type":"fallback"},{"type":"text"}]}])",
       {},
       R"([{"role":"assistant","text":"done"},{"role":"tool","id":"t1","name":"check_app","failed":false},)"
       R"({"role":"assistant","text":null}])"},
      {"failed only with is_error true",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"a"},)"
       R"({"type":"tool_use","id":"t2","name":5},{"type":"tool_use","id":"t3"},{"type":"tool_use","name":"n"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true},)"
       R"({"type":"tool_result","tool_use_id":"t2","is_error":"true"},{"type":"tool_result","tool_use_id":"t3"}]}])",
       {},
       R"([{"role":"tool","id":"t1","name":"a","failed":true},{"role":"tool","id":"t2","name":5,"failed":false},)"
       R"({"role":"tool","id":"t3","name":null,"failed":false},{"role":"tool","id":"","name":"n","failed":false}])"},
      {"an id-less call fails with an id-less error result",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":7,"name":"n"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"","is_error":true}]}])",
       {},
       R"([{"role":"tool","id":"","name":"n","failed":true}])"},
      {"records are found by the message's position",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[]},)"
       R"({"role":"user","content":[{"type":"document","source":{"media_type":"text/plain","data":"x"}}]}])",
       {{2, {{"sheet.xlsx", "text/csv", 99}}}},
       R"([{"role":"user","text":"q","attachments":[]},{"role":"user","text":"","attachments":[)"
       R"({"name":"sheet.xlsx","type":"text/csv","size":99}]}])"},
  };
  for (const Case& c : cases) {
    Conversation conversation = with_messages(c.messages);
    conversation.attached = c.attached;
    EXPECT_EQ(vc::json::dump(shown(conversation)["messages"]), c.items) << c.what;
  }
}

// Numbers the blocks from 0 in "n", so a test can tell which of two blocks with the same type was
// kept.
std::vector<vc::json::Value> typed(std::initializer_list<const char*> types) {
  std::vector<vc::json::Value> out;
  int n = 0;
  for (const char* t : types) out.push_back({{"type", t}, {"n", n++}});
  return out;
}

// Writes each block as its type and number with a space after it, as in "text1 fallback3 ", so the
// expected strings end in a space.
std::string types_and_places(const std::vector<vc::json::Value>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    out += b["type"].get<std::string>() + std::to_string(b["n"].get<int>()) + " ";
  }
  return out;
}

TEST(Echoable, BeforeTheLastFallbackOnlyTextStays) {
  struct Case {
    std::vector<vc::json::Value> blocks;
    const char* kept;
  };
  // In the first case the fallback is block 3: of the blocks before it thinking0 and tool_use2 go
  // and text1 stays, while the marker and what follows are kept whole. With two fallbacks the last
  // one decides, and the earlier marker is dropped like any other block that is not text. Without
  // a fallback nothing is removed, not even thinking.
  const Case cases[] = {
      {typed({"thinking", "text", "tool_use", "fallback", "text", "tool_use"}),
       "text1 fallback3 text4 tool_use5 "},
      {typed({"text", "fallback", "thinking", "fallback", "text"}), "text0 fallback3 text4 "},
      {typed({"thinking", "text", "tool_use"}), "thinking0 text1 tool_use2 "},
      {typed({}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(types_and_places(echoable(c.blocks)), c.kept);
  }
  // A block that isn't an object, or whose type isn't a text, is no marker.
  std::vector<vc::json::Value> odd{vc::json::Value("fallback"), {{"type", 1}}};
  // The whole list must come back unchanged, and reading the type must not throw on a bare string
  // or a number.
  EXPECT_EQ(echoable(odd), odd);
}

}  // namespace
}  // namespace api::agent
