// The model request stream: the request as sent, the server-sent events cut
// and read piece by piece, the reply assembled, and every way it fails.

#include "api/agent/stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "rig.hpp"
#include "velmo_core/json/reader.hpp"

namespace api::agent {
namespace {

namespace vc = velmo_core;
using testing::Rig;
using testing::sse;
using testing::text_reply;
using vc::json::Value;
using velmo_testing::Recorded;
using velmo_testing::Reply;

// What one run leaves behind for a test to check: the result, the events as JSON text in the order
// sent, and the flag that stream sets through its reference once text has gone out.
struct Streamed {
  // Starts as a failure, so a run that stops before storing its result can't pass for a success.
  vc::Result<agent::Reply, ModelFailure> out = vc::err(ModelFailure{});
  std::vector<std::string> events;
  bool shown = false;
};

// Runs one request to its end and gathers what came of it. The coroutine borrows s, body and idle
// by reference, so block_on has to finish it before this function returns.
Streamed run_stream(Rig& rig, const Value& body,
                    std::chrono::milliseconds idle = std::chrono::seconds(600)) {
  auto ch = channel(rig.rt.executor());
  Streamed s;
  auto go = [&](Sender sender) -> vc::runtime::Task<std::optional<int>> {
    auto streaming = stream(*rig.client, rig.settings, body, sender, s.shown, idle);
    s.out = co_await std::move(streaming);
    // The end goes out after the result is stored, on success and failure alike, so the receiver
    // has an end to read up to.
    auto ending = sender.end();
    co_await std::move(ending);
    co_return 0;
  };
  // The sender moves into the coroutine while the receiver stays here. Events are read once the
  // run is over, so until then they wait in the channel.
  auto done = vc::runtime::block_on(rig.rt, go(std::move(ch.sender)));
  EXPECT_TRUE(done.ok());
  s.events = Rig::drained(ch.receiver, rig.rt);
  return s;
}

Value plain_body() {
  return Value{{"model", "m"}, {"stream", true}};
}

// Cuts a reply where the test chooses, with 2 ms before each piece so that they arrive apart.
// Tests that need the reply to stay unfinished after its last piece pass a non-zero more.
Reply in_pieces(std::vector<std::string> pieces, std::size_t more = 0) {
  std::vector<Reply::Piece> out;
  for (auto& p : pieces) out.push_back({std::chrono::milliseconds(2), std::move(p)});
  return Reply::in_pieces(std::move(out), more);
}

// Feeds the whole text at once to a new splitter. An event without its blank line is left in the
// splitter and lost with it, so the size of the list counts finished events.
std::vector<std::string> events_of(const std::string& text) {
  std::vector<std::string> out;
  EventSplitter s;
  s.feed(text, [&](std::string_view e) { out.emplace_back(e); });
  return out;
}

TEST(AgentStreamEvents, OnlyTwoLineFeedsEndAnEventWhereverThePiecesFall) {
  // One event cut in three, its blank line in the last piece.
  EventSplitter s;
  std::vector<std::string> got;
  auto add = [&](std::string_view e) { got.emplace_back(e); };
  EXPECT_TRUE(s.feed("data: {\"a\"", add));
  // The input now ends in one line feed, which closes a line but not the event. The splitter has
  // to remember it, as its partner is the first character of the next piece.
  EXPECT_TRUE(s.feed(":1}\n", add));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(s.feed("\ndata: 2", add));
  // The event is handed over with both of its line feeds, and the start of the next one is held
  // back.
  ASSERT_EQ(got, std::vector<std::string>{"data: {\"a\":1}\n\n"});
  // The 7 bytes are "data: 2": a finished event no longer counts as unread.
  EXPECT_EQ(s.unread(), 7u);
  // CR LF CR LF does not end one.
  EXPECT_EQ(events_of("data: 1\r\n\r\ndata: 2\r\n\r\n").size(), 0u);
  // Here the line feed of CR LF stands right beside the next one, which makes the pair. In CR LF
  // CR LF a carriage return lies between them.
  EXPECT_EQ(events_of("data: 1\r\n\ndata: 2\n\n").size(), 2u);
}

TEST(AgentStreamEvents, DataLinesJoinAndOtherLinesAreIgnored) {
  // One space after "data:" is optional, and a carriage return at the line's end is dropped. In
  // the second case "[1," and "2]" join across a comment line into [1,2]. No data line and data
  // that isn't JSON both give a null value, so a caller can't tell them apart. The byte FF isn't
  // valid UTF-8 and becomes U+FFFD (EF BF BD) instead of failing the event.
  struct Case {
    std::string event;
    Value want;
  } cases[] = {
      {"event: x\ndata: {\"type\":\ndata:  \"ping\"}\n\n", Value{{"type", "ping"}}},
      {"id: 4\r\ndata:[1,\r\n: comment\r\ndata:2]\r\n\n", Value::array({1, 2})},
      {"event: only a name\n\n", Value()},
      {"data: not json\n\n", Value()},
      {"data: \"\xff\"\n\n", Value("\xef\xbf\xbd")},
  };
  for (const auto& c : cases) EXPECT_EQ(event_data(c.event), c.want) << c.event;
}

TEST(AgentStreamEvents, UnreadInputPastItsBoundFails) {
  EventSplitter s;
  // 1 MiB without a line feed, so nothing is ever handed over and it all stays unread. Sixteen of
  // these make 16,777,216 bytes, which is still taken; the single byte after them is refused.
  const std::string piece(1 << 20, 'x');
  bool kept = true;
  // Stops at the first refusal, so kept is true at the end only if all sixteen pieces were taken.
  for (int i = 0; i < 16 && kept; ++i) kept = s.feed(piece, [](std::string_view) {});
  EXPECT_TRUE(kept);
  EXPECT_FALSE(s.feed("y", [](std::string_view) {}));
}

TEST(AgentStreamAssembly, BlocksGrowByIndexAndDeltaKind) {
  Assembly a;
  // Hands the event over twice, parsed and as text. The tool input test below passes empty text
  // and still gets its blocks, so those don't depend on it.
  auto take = [&](Value v) { return a.take(v, vc::json::dump(v)); };
  // The first block to start has index 2, so the list grows to three and 0 and 1 become empty gap
  // blocks.
  take(Value{{"type", "content_block_start"},
             {"index", 2},
             {"content_block", {{"type", "text"}, {"text", "a"}}}});
  // Past the end: ignored.
  take(Value{{"type", "content_block_delta"},
             {"index", 5},
             {"delta", {{"type", "text_delta"}, {"text", "lost"}}}});
  // A stop for a block that doesn't exist changes nothing, and the start at index 1024 that
  // follows doesn't make the list grow: three blocks remain at the end.
  take(Value{{"type", "content_block_stop"}, {"index", 9}});
  take(Value{
      {"type", "content_block_start"}, {"index", 1024}, {"content_block", {{"type", "text"}}}});
  // A gap block grows like any other.
  auto step = take(Value{{"type", "content_block_delta"},
                         {"index", 0},
                         {"delta", {{"type", "text_delta"}, {"text", "gap"}}}});
  // The step returns the text to show, even though block 0 never had a start to give it a type.
  EXPECT_EQ(step.text, std::optional<std::string>("gap"));
  take(Value{{"type", "content_block_delta"},
             {"index", 2},
             {"delta", {{"type", "text_delta"}, {"text", "b"}}}});
  // The block has no citations yet: the first delta makes the list and later ones would add to it.
  take(Value{{"type", "content_block_delta"},
             {"index", 1},
             {"delta", {{"type", "citations_delta"}, {"citation", {{"n", 1}}}}}});
  take(Value{{"type", "content_block_delta"},
             {"index", 1},
             {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}});
  // A negative index counts as 0, so this signature ends up in the gap block that holds "gap".
  take(Value{{"type", "content_block_delta"},
             {"index", -3},
             {"delta", {{"type", "signature_delta"}, {"signature", "s"}}}});
  // A null stop reason must leave the field empty, since a reply without one counts as cut off.
  take(Value{{"type", "message_delta"}, {"delta", {{"stop_reason", nullptr}}}});
  EXPECT_EQ(a.stop_reason(), "");
  // finished uses the assembly up, so anything else wanted from it, such as the stop reason, is
  // read before.
  auto r = std::move(a).finished();
  ASSERT_EQ(r.content.size(), 3u);
  // No "type" here or in the next block: a gap block holds just the fields its deltas brought, in
  // the order they came.
  EXPECT_EQ(vc::json::dump(r.content[0]), R"({"text":"gap","signature":"s"})");
  EXPECT_EQ(vc::json::dump(r.content[1]), R"({"citations":[{"n":1}],"thinking":"hm"})");
  // "a" came with the start and "b" with the delta. "lost" was sent to index 5 when there were
  // three blocks, and is in none of them.
  EXPECT_EQ(vc::json::dump(r.content[2]), R"({"type":"text","text":"ab"})");
}

TEST(AgentStreamAssembly, ToolInputFromItsPiecesOrKeptOrMarkedInvalid) {
  // The first case cuts inside a key, so no piece can be parsed alone. What the joined pieces give
  // replaces the input from the start event, so "kept" is gone there. Without pieces that input
  // stays, and pieces that don't parse are kept as raw text under INVALID_JSON.
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {{"{\"na", "me\": ", "\"x\"}"}, R"({"name":"x"})"},
      {{}, R"({"kept":true})"},
      {{"{\"broken\": "}, R"({"INVALID_JSON":"{\"broken\": "})"},
  };
  for (const auto& c : cases) {
    Assembly a;
    a.take(
        Value{{"type", "content_block_start"},
              {"index", 0},
              {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"input", {{"kept", true}}}}}},
        "");
    for (const auto& p : c.pieces) {
      a.take(Value{{"type", "content_block_delta"},
                   {"index", 0},
                   {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}},
             "");
    }
    a.take(Value{{"type", "content_block_stop"}, {"index", 0}}, "");
    auto r = std::move(a).finished();
    EXPECT_EQ(vc::json::dump(r.content.at(0)["input"]), c.want);
  }
}

TEST(AgentStream, SendsTheRequestAndShowsTheTextAsItComes) {
  Rig rig;
  // Slashes at the end of the base must not reach the path: the target checked below is still
  // "/v1/messages".
  rig.settings.base += "///";
  rig.settings.app = "app-9";
  std::string whole = text_reply("Hello there");
  // Cut mid-event and mid-character: "Hello" and " there" arrive apart.
  const auto cut = whole.find("Hello") + 3;
  // The first piece ends after "Hel", inside an event, so that event can't be read until the
  // second piece is in.
  rig.fake.on([&](const Recorded&) {
    return in_pieces({whole.substr(0, cut), whole.substr(cut)});
  });
  Value body = plain_body();
  // This field is what adds the anthropic-beta header; the second request below goes without it
  // and must not carry the header.
  body["fallbacks"] = "default";
  auto s = run_stream(rig, body);
  ASSERT_TRUE(s.out.ok()) << s.out.error().message;
  EXPECT_TRUE(s.shown);
  EXPECT_EQ(s.out->stop_reason, "end_turn");
  EXPECT_EQ(vc::json::dump(s.out->usage), R"({"input_tokens":10,"output_tokens":7})");
  ASSERT_EQ(s.out->content.size(), 1u);
  EXPECT_EQ(s.out->content[0]["text"], "Hello there");
  // One event for the whole text, though the network brought it in two pieces: events follow the
  // server's events, not the reads.
  EXPECT_EQ(s.events, std::vector<std::string>{R"({"type":"text","text":"Hello there"})"});

  auto seen = rig.fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].body, vc::json::dump(body));
  // Keeps the headers that matter here and leaves out what the HTTP client may add by itself. As
  // the full list is compared, an additional or repeated x-velmo or anthropic header fails the
  // test too. Names are lowered first because HTTP ignores their case.
  std::vector<std::string> names;
  for (const auto& [n, v] : seen[0].headers) {
    std::string lower;
    for (char c : n)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "authorization" || lower.starts_with("x-velmo") ||
        lower.starts_with("anthropic") || lower == "content-type")
      names.push_back(lower);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-velmo-app", "anthropic-version",
                                             "content-type", "anthropic-beta"}));
  EXPECT_EQ(seen[0].header("anthropic-version"), "2026-10-21");
  EXPECT_EQ(seen[0].header("anthropic-beta"), "server-side-fallback-2026-07-01");

  // The fake goes on recording across handlers, so this second request is at index 1.
  rig.fake.on([&](const Recorded&) { return Reply::ok(text_reply("x")); });
  run_stream(rig, plain_body());
  EXPECT_EQ(rig.fake.requests().at(1).count("anthropic-beta"), 0u);
}

TEST(AgentStream, EachPieceOfTextIsOneEventInOrder) {
  Rig rig;
  // The block starts with empty text, which must not make an event: three are expected, not four.
  std::string body = sse(Value{{"type", "content_block_start"},
                               {"index", 0},
                               {"content_block", {{"type", "text"}, {"text", ""}}}});
  std::vector<std::string> pieces{body};
  for (const char* t : {"one ", "two ", "three"}) {
    pieces.push_back(sse(Value{{"type", "content_block_delta"},
                               {"index", 0},
                               {"delta", {{"type", "text_delta"}, {"text", t}}}}));
  }
  // The stop reason is what makes the reply complete. If it ended without one, the result would be
  // "the answer was cut off".
  pieces.push_back(sse(Value{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}));
  rig.fake.on([&](const Recorded&) { return in_pieces(pieces); });
  auto s = run_stream(rig, plain_body());
  ASSERT_TRUE(s.out.ok());
  EXPECT_EQ(s.events, (std::vector<std::string>{R"({"type":"text","text":"one "})",
                                                R"({"type":"text","text":"two "})",
                                                R"({"type":"text","text":"three"})"}));
  EXPECT_EQ(s.out->content[0]["text"], "one two three");
}

TEST(AgentStream, FailuresSayWhetherToTryAgain) {
  // An opened but still empty text block doesn't count as text shown, so failures right after it
  // can be retried.
  const std::string start = sse(Value{{"type", "content_block_start"},
                                      {"index", 0},
                                      {"content_block", {{"type", "text"}, {"text", ""}}}});
  const std::string text = sse(Value{{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", "partial"}}}});
  const std::string overloaded =
      sse(Value{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}});
  // The rule under test: a broken reply may be asked for again until some text has been shown,
  // since a second try would repeat what the reader has already seen. The message is the same in
  // both cases; retry alone tells them apart. A retry-after in seconds is passed on, while one
  // written as a date gives no delay at all.
  struct Case {
    std::string name;
    Reply reply;
    std::string message;
    bool retry;
    std::optional<std::uint64_t> after;
  } cases[] = {
      {"ends before any text", in_pieces({start}), "the answer was cut off", true, {}},
      {"ends after text", in_pieces({start, text}), "the answer was cut off", false, {}},
      {"error before text",
       in_pieces({start, overloaded}),
       "Claude is overloaded: it tries again",
       true,
       {}},
      {"error after text",
       in_pieces({start, text, overloaded}),
       "Claude is overloaded: it tries again",
       false,
       {}},
      {"429 with seconds",
       [] {
         Reply r = Reply::ok(R"({"error":{"type":"rate_limit_error","message":"slow"}})");
         r.status = 429;
         r.headers.emplace_back("retry-after", "7");
         return r;
       }(),
       "the agent is asked too much at once: it tries again", true, 7},
      {"429 with a date",
       [] {
         Reply r = Reply::ok("{}");
         r.status = 429;
         r.headers.emplace_back("retry-after", "Wed, 21 Oct 2026 07:28:00 GMT");
         return r;
       }(),
       "the agent is asked too much at once: it tries again",
       true,
       {}},
      {"529",
       [] {
         Reply r = Reply::ok("{}");
         r.status = 529;
         return r;
       }(),
       "Claude is overloaded: it tries again",
       true,
       {}},
  };
  for (auto& c : cases) {
    // A new rig for every case, so no handler or recorded request carries over to the next.
    Rig rig;
    rig.fake.on([&](const Recorded&) { return c.reply; });
    auto s = run_stream(rig, plain_body());
    ASSERT_FALSE(s.out.ok()) << c.name;
    EXPECT_EQ(s.out.error().message, c.message) << c.name;
    EXPECT_EQ(s.out.error().retry, c.retry) << c.name;
    EXPECT_EQ(s.out.error().retry_after, c.after) << c.name;
  }
}

TEST(AgentStream, AnErrorBodyIsReadToItsBound) {
  Rig rig;
  rig.fake.on([](const Recorded&) {
    Reply r = Reply::with(Reply::Act::huge_body, 8u << 20);
    r.status = 500;
    return r;
  });
  auto s = run_stream(rig, plain_body());
  ASSERT_FALSE(s.out.ok());
  EXPECT_TRUE(s.out.error().retry);
  const std::string prefix = "the agent's request failed (500): ";
  ASSERT_TRUE(s.out.error().message.starts_with(prefix));
  // The body is 8 MiB, but the message grows by exactly error_body_at_most, which shows that the
  // rest is left out.
  EXPECT_EQ(s.out.error().message.size(), prefix.size() + error_body_at_most);
}

// A reply streams as long as it keeps talking and grows past what an
// ordinary call may read: here 50 s on the runtime's clock (100 ms real a
// pause) and 1.5 MB of text.
TEST(AgentStream, AReplyIsBoundedBySilenceAloneNotByItsLengthOrTime) {
  Rig rig;
  std::vector<Reply::Piece> pieces{
      {std::chrono::milliseconds(0),
       sse(Value{{"type", "content_block_start"},
                 {"index", 0},
                 {"content_block", {{"type", "text"}, {"text", ""}}}})}};
  // Five of these make 1,500,000 characters in one text block.
  const std::string words(300'000, 'w');
  for (int i = 0; i < 5; ++i) {
    pieces.push_back({std::chrono::milliseconds(100),
                      sse(Value{{"type", "content_block_delta"},
                                {"index", 0},
                                {"delta", {{"type", "text_delta"}, {"text", words}}}})});
  }
  pieces.push_back(
      {std::chrono::milliseconds(0),
       sse(Value{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}})});
  rig.fake.on([&](const Recorded&) { return Reply::in_pieces(pieces); });
  // A pause of 100 ms is 10 s on the runtime's clock, below the 60 s of silence allowed here.
  auto s = run_stream(rig, plain_body(), std::chrono::seconds(60));
  ASSERT_TRUE(s.out.ok()) << s.out.error().message;
  EXPECT_EQ(s.events.size(), 5u);
  EXPECT_EQ(s.out->content[0]["text"].get<std::string>().size(), 5 * words.size());
}

TEST(AgentStream, NoConnectionAndSilenceAreTheirOwnFailures) {
  Rig rig;
  // A port where nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system pick a free one. getsockname then reads
  // which it was, and closing the socket leaves that port without a listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  // The port comes back in network byte order, so ntohs has to turn it before it is printed.
  rig.settings.base = "https://model.test:" + std::to_string(ntohs(a.sin_port));
  auto s = run_stream(rig, plain_body());
  ASSERT_FALSE(s.out.ok());
  EXPECT_EQ(s.out.error().message,
            "Velmo needs a connection to Velmo Console: the agent works online; changing the app "
            "by hand works without");
  EXPECT_FALSE(s.out.error().retry);

  // A second rig, because the first one's base now points at the dead port.
  Rig stalled;
  // Carries no text, so the silence that follows comes before anything was shown and retry stays
  // true.
  const std::string start = sse(Value{{"type", "message_start"}, {"message", {{"usage", {}}}}});
  stalled.fake.on([&](const Recorded&) { return in_pieces({start}, 100); });
  // The runtime's clock shortens the silence allowed to a few milliseconds.
  auto t = run_stream(stalled, plain_body(), std::chrono::seconds(20));
  ASSERT_FALSE(t.out.ok());
  EXPECT_TRUE(t.out.error().message.starts_with("the answer was cut off: "))
      << t.out.error().message;
  EXPECT_TRUE(t.out.error().retry);
}

TEST(AgentStream, ThePanelLeavingStopsTheReplyWithItsText) {
  Rig rig;
  // Four blocks, of which one is worth keeping: the thinking and the second text are empty, and
  // the tool call never reaches its stop. The reply must come back with "So far" alone.
  std::string body =
      sse(Value{{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 3}}}}}}) +
      sse(Value{{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}) +
      sse(Value{{"type", "content_block_start"},
                {"index", 1},
                {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      sse(Value{{"type", "content_block_delta"},
                {"index", 1},
                {"delta", {{"type", "text_delta"}, {"text", "So far"}}}}) +
      sse(Value{{"type", "content_block_start"},
                {"index", 2},
                {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      sse(Value{{"type", "content_block_start"},
                {"index", 3},
                {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}}}});
  // The events come in one piece and the reply then stays open, so what ends it is the reader
  // leaving.
  rig.fake.on([&](const Recorded&) { return in_pieces({body}, 1000); });
  // run_stream reads the events after the run, but here the reader has to act during it, so the
  // channel and both coroutines are set up by hand.
  auto ch = channel(rig.rt.executor());
  bool shown = false;
  vc::Result<agent::Reply, ModelFailure> out = vc::err(ModelFailure{});
  const Value asked = plain_body();
  auto go = [&](Sender sender) -> vc::runtime::Task<std::optional<int>> {
    auto streaming = stream(*rig.client, rig.settings, asked, sender, shown);
    out = co_await std::move(streaming);
    co_return 0;
  };
  // Takes one event and leaves, which is what tells the stream to stop. If the channel ended first
  // it would return an empty string, and the comparison below would fail.
  auto reader = [&]() -> vc::runtime::Task<std::optional<std::string>> {
    auto next = ch.receiver.next();
    auto first = co_await std::move(next);
    ch.receiver.leave();
    co_return first ? first->json() : std::string();
  };
  auto ex = rig.rt.executor();
  std::promise<std::string> read;
  // Started before block_on, so both sides run together. The handler sets the promise even if the
  // reader threw, so get below can't wait forever.
  boost::asio::co_spawn(ex, reader(), [&](std::exception_ptr, std::optional<std::string> s) {
    read.set_value(s.value_or(""));
  });
  ASSERT_TRUE(vc::runtime::block_on(rig.rt, go(std::move(ch.sender))).ok());
  EXPECT_EQ(read.get_future().get(), R"({"type":"text","text":"So far"})");
  ASSERT_TRUE(out.ok());
  // Leaving is not a failure: the result is a reply with its own stop reason, and the usage
  // received so far is kept.
  EXPECT_EQ(out->stop_reason, "stopped");
  EXPECT_EQ(vc::json::dump(out->usage), R"({"input_tokens":3})");
  ASSERT_EQ(out->content.size(), 1u);
  EXPECT_EQ(vc::json::dump(out->content[0]), R"({"type":"text","text":"So far"})");
  // The connection went with the reply.
  EXPECT_TRUE(rig.fake.wait_open(0, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace api::agent
