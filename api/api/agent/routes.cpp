/*
 * Serves the developer's agent panel: its state and list of conversations, and asking, showing,
 * renaming and deleting. An ask takes the conversation's id in the shared Answering set, then
 * spawns two tasks joined by a channel: one runs the answer, saves and logs, the other copies the
 * events to the response. The answer therefore goes on when the panel leaves. Renames and deletes
 * take the id in the same set, so they and an answer keep each other out.
 */
#include "api/agent/routes.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/agent/display.hpp"
#include "api/agent/events.hpp"
#include "api/data/failure.hpp"
#include "api/data/request.hpp"
#include "api/http/events.hpp"
#include "api/http/json.hpp"
#include "velmo_core/logs/entry.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"

namespace api::agent {

namespace vc = velmo_core;
namespace asio = boost::asio;
using routes_detail::Answering;
using routes_detail::Rename;
using vc::json::Value;
using vc::store::Code;
using vc::store::Error;

namespace {

constexpr std::string_view sign_in_reason =
    "Velmo, the built-in agent, works with your sign-in to Velmo Console: sign in with the "
    "account button at the top of the panel";
constexpr std::string_view no_tools_reason =
    "Velmo, the built-in agent, works in Velmo Studio, with its tools";
constexpr std::string_view still_answering =
    "the agent is still answering in this conversation: wait for it to end";
constexpr std::string_view being_changed =
    "this conversation is being renamed or deleted: try again in a moment";

http::Response agent_refusal(Code code, std::string message) {
  return data::failure(Error(code, std::move(message)));
}

// The developer, on their own server, not acting as a test user.
std::optional<http::Response> agent_guard(const AppState& state, const http::Headers& headers) {
  // A null policy is refused like a caller who isn't the developer; it is tested before it is
  // used.
  if (data::cross_site(headers) || !state.policy || !state.policy->developer() ||
      headers.has("x-velmo-as")) {
    return agent_refusal(Code::permission_denied,
                         "the built-in agent works with the app's developer, on their own server");
  }
  return std::nullopt;
}

// Why the agent can't work now, or none when it can.
std::optional<std::string> agent_unavailable(const AppState& state) {
  // Each callable may be unset or may give nothing, so both are tested. The order picks the
  // sentence: missing tools are named before missing settings.
  if (!state.agent) return std::string(sign_in_reason);
  if (!state.agent->toolbox || !state.agent->toolbox()) return std::string(no_tools_reason);
  if (!state.agent->settings || !state.agent->settings()) return std::string(sign_in_reason);
  return std::nullopt;
}

// The tokens one answer used, over four counters: input from 100 to 150 and output from 20 to 30
// give 60. A counter that shrank adds 0, as the unsigned difference would wrap to a huge number.
std::uint64_t grown_by(const Usage& now, const Usage& before) {
  auto less = [](std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; };
  return less(now.input_tokens, before.input_tokens) +
         less(now.output_tokens, before.output_tokens) +
         less(now.cache_read_input_tokens, before.cache_read_input_tokens) +
         less(now.cache_creation_input_tokens, before.cache_creation_input_tokens);
}

// What answer_task needs, owned or shared rather than referenced, because the detached task can
// outlive the request that started it.
struct AskWork {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Answering> answering;
  Settings settings;
  std::shared_ptr<Toolbox> toolbox;
  Conversation conversation;
  UserTurn turn;
  Reach reach;
};

// The answer to its end, then the save and the run-log entry, whatever
// became of the panel.
vc::runtime::Task<void> answer_task(AskWork work, Sender events) {
  // Taken before the answer runs: the conversation's usage carries over from earlier turns, and
  // the log wants this turn's share.
  const Usage before = work.conversation.usage;
  auto answering = answer(std::move(work.turn), work.settings, *work.toolbox, work.conversation,
                          events, work.reach);
  auto answered = co_await std::move(answering);
  // A failed answer is told to the panel but doesn't stop the task: what the conversation holds by
  // then is still saved.
  if (!answered) {
    auto sending = events.send(Event::error(answered.error()));
    co_await std::move(sending);
  }
  work.conversation.updated_at = vc::time::utc_now();
  const Conversations store = conversations(*work.state);
  auto save = [&store, &work] { return store.save(work.conversation); };
  auto saved = co_await vc::runtime::blocking(save);
  std::optional<std::string> save_failure;
  // Two results are nested: the outer one is for running the job, the inner one for what save
  // itself reports.
  if (!saved) {
    save_failure = saved.error().text;
  } else if (!*saved) {
    save_failure = saved->error();
  }
  // After the save, so the next one to take the id doesn't load the older state. Before the stream
  // ends, so a panel that asks again right after the end isn't refused.
  work.answering->drop(work.conversation.id);
  if (save_failure) {
    auto sending = events.send(Event::error("the conversation isn't kept: " + *save_failure));
    co_await std::move(sending);
  }
  const auto tokens = grown_by(work.conversation.usage, before);
  std::string message = fmt::format("the built-in agent answered ({} tokens){}", tokens,
                                    answered ? std::string() : ": " + answered.error());
  Value details = Value::object();
  details["conversation"] = work.conversation.id;
  details["model"] = work.settings.model;
  details["usage"] = work.conversation.usage.json();
  // As given: redaction takes every key that names tokens for a secret, and
  // would leave the counts "[redacted]"; these details hold no secret (an
  // id, the model's name, numbers).
  work.state->log(vc::logs::Entry(answered ? vc::logs::Level::info : vc::logs::Level::warning,
                                  vc::logs::Kind::agent, message)
                      .details_as_given(details));
  auto ending = events.end();
  co_await std::move(ending);
}

// Writes the channel's events to the response until either side ends.
vc::runtime::Task<void> relay(Receiver events, std::shared_ptr<http::Events> out) {
  // Each round races the next event against the closing of the response, so a panel that leaves
  // during a long silence is noticed without an event to write.
  for (;;) {
    auto next = events.next();
    auto leaving = out->closed();
    auto raced = co_await vc::runtime::first_of(std::move(next), std::move(leaving));
    if (raced.index() == 1) {
      // Makes waiting and later sends fail, so a full queue can't hold up the answer.
      events.leave();
      co_return;
    }
    auto event = std::get<0>(std::move(raced));
    if (!event) break;
    auto sending = out->send(http::Event{{}, event->json(), {}});
    if (!co_await std::move(sending)) {
      events.leave();
      co_return;
    }
  }
  out->close();
}

http::Task<http::Response> status_route(std::shared_ptr<AppState> state, http::Request& req) {
  if (auto no = agent_guard(*state, req.headers)) co_return std::move(*no);
  std::optional<std::string> model;
  if (state->agent && state->agent->settings) {
    if (auto s = state->agent->settings()) model = s->model;
  }
  const Conversations store = conversations(*state);
  auto listing = [&store] { return store.list(); };
  auto listed = co_await vc::runtime::blocking(listing);
  Value list = Value::array();
  // A failed listing leaves the list empty; the route still answers 200 and tells whether the
  // agent works.
  if (listed) {
    for (auto& c : *listed) list.push_back(std::move(c));
  }
  Value out = Value::object();
  if (auto reason = agent_unavailable(*state)) {
    out["available"] = false;
    out["reason"] = *reason;
  } else {
    out["available"] = true;
    // agent_unavailable asked for the settings again after the wait for the listing. If they came
    // only in between, the model is null here.
    out["model"] = model ? Value(*model) : Value();
  }
  out["conversations"] = std::move(list);
  co_return http::Response::json(200, vc::json::dump(out));
}

http::Task<http::Response> ask_route(std::shared_ptr<AppState> state,
                                     std::shared_ptr<Answering> answering, http::Request& req) {
  if (auto no = agent_guard(*state, req.headers)) co_return std::move(*no);
  auto body = co_await http::json<Ask>(req);
  if (!body) co_return agent_refusal(Code::invalid_argument, body.error().body_text());
  if (auto reason = agent_unavailable(*state))
    co_return agent_refusal(Code::failed_precondition, *reason);
  const Conversations store = conversations(*state);
  auto settings = state->agent->settings();
  auto toolbox = state->agent->toolbox();
  // These are fresh calls, which may give something else than those agent_unavailable made, so
  // they are tested again.
  if (!settings || !toolbox)
    co_return agent_refusal(Code::failed_precondition, "the agent isn't available");
  Settings asking = *settings;
  // Cleared in the copy first, so the id comes from this request's person or stays empty.
  asking.user.reset();
  auto person = co_await data::Request::create(state, req.headers);
  if (person && person->caller.user) asking.user = person->caller.user->id;

  Ask the_ask = std::move(body).value();
  if (the_ask.conversation) {
    // Taken before the conversation is loaded, so no rename, delete or other answer can slip in
    // before this one. A refusal further down has to drop the id again.
    if (auto taken = answering->take(*the_ask.conversation, Answering::Work::answer))
      co_return agent_refusal(Code::failed_precondition, std::move(*taken));
  }
  // Copied now, because the_ask is moved into begin below and the id is still needed after that.
  const std::optional<std::string> held = the_ask.conversation;
  // Runs when begin calls it, not here. It gives null when models.current() holds something other
  // than a model.
  ModelSource model = [state]() -> std::shared_ptr<const vc::model::Model> {
    auto current = state->models.current();
    auto* m = std::get_if<std::shared_ptr<const vc::model::Model>>(&current);
    return m ? *m : nullptr;
  };
  auto beginning = [&store, &the_ask, &model] { return begin(store, std::move(the_ask), model); };
  auto begun = co_await vc::runtime::blocking(beginning);
  if (!begun || !*begun) {
    if (held) answering->drop(*held);
    std::string message = !begun ? begun.error().text : begun->error();
    // The code hangs on the message's first words, so a change to that wording changes the status
    // too.
    const Code code =
        message.starts_with("no conversation") ? Code::not_found : Code::invalid_argument;
    co_return agent_refusal(code, std::move(message));
  }
  Begun started = std::move(*begun).value();
  // A new conversation's id joins the set here; a continued one is in it.
  if (!held) {
    if (auto taken = answering->take(started.conversation.id, Answering::Work::answer))
      co_return agent_refusal(Code::failed_precondition, std::move(*taken));
  }

  auto ex = co_await asio::this_coro::executor;
  auto ch = channel(ex);
  // Nobody reads yet, but the queue is new and has 64 places, so this doesn't wait for a reader.
  // Going first, it tells the panel a new conversation's id before any text.
  auto first = ch.sender.send(Event::conversation(started.conversation.id));
  co_await std::move(first);
  AskWork work{state,
               answering,
               std::move(asking),
               std::move(toolbox),
               std::move(started.conversation),
               std::move(started.turn),
               state->agent->reach ? *state->agent->reach : Reach{}};
  // Detached, so the route can return its response while the answer runs. From here on answer_task
  // is the one that drops the id.
  asio::co_spawn(ex, answer_task(std::move(work), std::move(ch.sender)), asio::detached);
  auto out = std::make_shared<http::Events>(ex);
  asio::co_spawn(ex, relay(std::move(ch.receiver), out), asio::detached);
  auto response = http::Response::events(out);
  response.headers.set("cache-control", "no-store");
  co_return response;
}

http::Task<http::Response> show_route(std::shared_ptr<AppState> state, http::Request& req) {
  if (auto no = agent_guard(*state, req.headers)) co_return std::move(*no);
  const Conversations store = conversations(*state);
  const std::string id = req.params["id"];
  auto getting = [&store, &id] { return store.get(id); };
  auto got = co_await vc::runtime::blocking(getting);
  if (!got) co_return agent_refusal(Code::internal, got.error().text);
  if (!*got) co_return agent_refusal(Code::not_found, got->error());
  co_return http::Response::json(200, vc::json::dump(shown(got->value())));
}

// A conversation taken for a rename's or a delete's job: let go when the
// last copy goes, which the job owns, so a request that went away meanwhile
// still leaves it held until the job has ended.
class Holding {
 public:
  Holding(std::shared_ptr<Answering> answering, std::string id)
      : answering_(std::move(answering)), id_(std::move(id)) {}
  // A copy's destructor would drop the id while the job still needs it, so the hold is shared by
  // pointer.
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding() { answering_->drop(id_); }

  // At the start of the job.
  void started() const {
    if (answering_->in_job) answering_->in_job(id_);
  }

 private:
  std::shared_ptr<Answering> answering_;
  std::string id_;
};

// The conversation held for a job, or the refusal when an answer, a rename
// or a delete has it.
vc::Result<std::shared_ptr<const Holding>, std::string> hold(
    const std::shared_ptr<Answering>& answering, const std::string& id) {
  // Made only after take has succeeded: the destructor drops the id, and would otherwise free one
  // that an answer or another job holds.
  if (auto taken = answering->take(id, Answering::Work::change)) return vc::err(std::move(*taken));
  return std::make_shared<const Holding>(answering, id);
}

http::Task<http::Response> rename_route(std::shared_ptr<AppState> state,
                                        std::shared_ptr<Answering> answering, http::Request& req) {
  if (auto no = agent_guard(*state, req.headers)) co_return std::move(*no);
  auto body = co_await http::json<Rename>(req);
  if (!body) co_return agent_refusal(Code::invalid_argument, body.error().body_text());
  const std::string id = req.params["id"];
  auto held = hold(answering, id);
  if (!held) co_return agent_refusal(Code::failed_precondition, std::move(held).error());
  // The job has its own copies of all it uses, so it can finish after this coroutine is gone. The
  // route's `held` keeps the id as well until the route ends.
  auto renaming = [store = conversations(*state), id, title = std::move(body->title),
                   held = *held] {
    held->started();
    return store.rename(id, title);
  };
  auto renamed = co_await vc::runtime::blocking(renaming);
  if (!renamed) co_return agent_refusal(Code::invalid_argument, renamed.error().text);
  if (!*renamed) co_return agent_refusal(Code::invalid_argument, renamed->error());
  co_return http::Response(204);
}

http::Task<http::Response> delete_route(std::shared_ptr<AppState> state,
                                        std::shared_ptr<Answering> answering, http::Request& req) {
  if (auto no = agent_guard(*state, req.headers)) co_return std::move(*no);
  const std::string id = req.params["id"];
  auto held = hold(answering, id);
  if (!held) co_return agent_refusal(Code::failed_precondition, std::move(held).error());
  // As for a rename, the job keeps its share of the hold, so no answer can take the conversation
  // before the removal has run.
  auto removing = [store = conversations(*state), id, held = *held] {
    held->started();
    return store.remove(id);
  };
  auto removed = co_await vc::runtime::blocking(removing);
  if (!removed) co_return agent_refusal(Code::not_found, removed.error().text);
  if (!*removed) co_return agent_refusal(Code::not_found, removed->error());
  co_return http::Response(204);
}

}  // namespace

namespace routes_detail {

// Looks and inserts under one lock, so of two callers with the same id one gets it. The other
// learns what holds it: a rename during an answer gets still_answering, an ask during a rename
// being_changed.
std::optional<std::string> Answering::take(const std::string& id, Work work) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [at, taken] = ids_.emplace(id, work);
  if (taken) return std::nullopt;
  return std::string(at->second == Work::answer ? still_answering : being_changed);
}

// Erases the id whoever took it, so only its taker may call this, once the work is over. An absent
// id is no error.
void Answering::drop(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ids_.erase(id);
}

}  // namespace routes_detail

// `data` wins when it is set; otherwise `store` must not be null.
Conversations conversations(const AppState& state) {
  if (state.data) return Conversations(*state.data / "agent");
  return Conversations(state.store->dir() / "agent");
}

http::Router routes(std::shared_ptr<AppState> state) {
  // Each router made this way has a set of its own and doesn't see ids held through another.
  return routes(std::move(state), std::make_shared<Answering>());
}

http::Router routes(std::shared_ptr<AppState> state, std::shared_ptr<Answering> answering) {
  http::Router r;
  // Listing and showing take no id, so they work during an answer. The three routes that change a
  // conversation must share one set, or they wouldn't see each other's holds.
  r.add("GET", "/api/dev/agent", [state](http::Request& req) { return status_route(state, req); });
  r.add(
      "POST", "/api/dev/agent",
      [state, answering](http::Request& req) { return ask_route(state, answering, req); },
      ask_limit);
  r.add("GET", "/api/dev/agent/{id}",
        [state](http::Request& req) { return show_route(state, req); });
  r.add("PATCH", "/api/dev/agent/{id}",
        [state, answering](http::Request& req) { return rename_route(state, answering, req); });
  r.add("DELETE", "/api/dev/agent/{id}",
        [state, answering](http::Request& req) { return delete_route(state, answering, req); });
  return r;
}

}  // namespace api::agent

namespace velmo_core::json {

void Read<api::agent::Ask>::read(Reader& r, api::agent::Ask& out) {
  // Unknown keys are refused and missing ones keep the member's default, so {} is read without an
  // error; begin can still refuse such an ask.
  r.record("Ask", Unknown::refuse, defaulted("conversation", out.conversation),
           defaulted("message", out.message), defaulted("attachments", out.attachments),
           defaulted("replaceLast", out.replace_last));
}

void Read<api::agent::routes_detail::Rename>::read(Reader& r,
                                                   api::agent::routes_detail::Rename& out) {
  r.record("Rename", Unknown::refuse, required("title", out.title));
}

}  // namespace velmo_core::json
