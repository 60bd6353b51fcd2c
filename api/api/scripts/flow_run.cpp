// One run's flow: what it may use (hosts, secrets, its folders, its own
// session), its attempts (again after each folder question), the race
// against the app's stop signal, the commit and the messages.

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "api/app.hpp"
#include "velmo_core/builtins/paths.hpp"
#include "velmo_core/builtins/services.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/store/store.hpp"

namespace api {

namespace vc = velmo_core;
namespace rt = velmo_core::runtime;
namespace fs = std::filesystem;
using vc::json::Value;

namespace scripts {

vc::runtime::Task<std::vector<vc::outbox::Delivery>> settle(
    const vc::outbox::Post& post, std::vector<vc::outbox::Outgoing> messages, bool failed,
    bool test) {
  if (failed) co_return post.drop_all(std::move(messages));
  if (test) co_return post.show(std::move(messages));
  if (messages.empty()) co_return std::vector<vc::outbox::Delivery>{};
  auto deliver = post.deliver(std::move(messages));
  co_return co_await std::move(deliver);
}

}  // namespace scripts

namespace {

// What the run's outgoing calls may reach, read once for all its attempts.
struct Reach {
  std::vector<std::string> hosts;
  std::vector<vc::store::assignments::ScriptSecret> secrets;
};

// What an attempt's services are made of beside its session and folders.
struct Shared {
  const scripts::FlowRun& run;
  const Reach& reach;
  const std::shared_ptr<vc::builtins::TempOnDemand>& tmp;
  const vc::builtins::Answers& answers;
  rt::Runtime& runtime;
  const std::optional<std::string>& user;
};

// An attempt's services: its paths, network, built-ins and outbox. A run
// without a session of its own queues no message either.
vc::services::Services services_of(AppState& state, const Shared& shared,
                                   std::optional<vc::store::session::RunSession> session,
                                   const vc::folders::Folders& folders) {
  const scripts::FlowRun& run = shared.run;
  auto paths = std::make_shared<vc::builtins::Paths>();
  paths->granted = folders.areas();
  if (!state.files.empty()) paths->files = state.files;
  paths->tmp_on_demand = shared.tmp;
  vc::services::Network::Seams seams;
  seams.runtime = &shared.runtime;
  auto outbox = run.own_session ? std::make_shared<vc::outbox::Outbox>() : nullptr;
  return vc::services::Services{
      vc::services::DbContext{state.store, run.model, run.policy, run.caller, run.triggers},
      std::move(session),
      vc::services::Network(shared.reach.hosts, shared.reach.secrets, std::move(seams)),
      vc::builtins::Allowed(run.name, run.script->services),
      shared.answers,
      state.endpoints,
      std::move(paths),
      state.logs,
      run.run_id,
      shared.user,
      outbox};
}

// The result an attempt's outcome gives, before its commit.
vc::Result<Value, std::string> result_of(vc::flows::run::Outcome& outcome) {
  if (outcome.result) return std::move(outcome.result).value();
  return vc::err(outcome.result.error().text());
}

// The session's end as the run's result sees it: a refused commit fails the
// run; what was kept otherwise.
std::vector<vc::store::records::Written> settled_writes(
    vc::store::Outcome<std::vector<vc::store::records::Written>> finished, bool commit,
    vc::Result<Value, std::string>& result) {
  if (finished) return std::move(finished).value();
  if (commit) {
    result = vc::err(fmt::format("its writes were refused: {}", finished.error().message));
  }
  return {};
}

// Who a run made as one blocking job belongs to: the job, once its flow has
// ended and it goes on to its commit, or the stop, once it came first.
enum Claim : int { claim_open, claim_ended, claim_stopped };

// The stop's side of the race of a run made as one blocking job: it wins by
// claiming the run before the job claims its end. A job that claimed first
// is answered by its own side; when that side has not ended yet, this one
// ends without a value (by throwing), so the race waits for it.
rt::Task<void> stop_claim(scripts::Stop::Watch watch, std::shared_ptr<std::atomic<int>> claim) {
  co_await watch.wait();
  int open = claim_open;
  if (claim->compare_exchange_strong(open, claim_stopped, std::memory_order_acq_rel)) co_return;
  // Cancelled: the job's side has ended with its value already.
  auto cancelled = co_await boost::asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != boost::asio::cancellation_type::none) co_return;
  throw std::runtime_error("the run claimed its end before the stop");
}

}  // namespace

http::Task<vc::store::Outcome<scripts::Flowed>> App::run_flow(scripts::FlowRun run) const {
  const App app = *this;
  AppState& state = *app.state_;

  // The hosts and secrets as they are when the run begins, then the app's
  // files folder (0777 before the umask; one that exists is fine). The
  // first attempt's session comes in the same job: a hop to the blocking
  // pool costs more than most one-step runs. The run's temporary folder is
  // made only when a step first reaches it.
  struct Prepared {
    Reach reach;
    std::optional<std::string> folder_failure;
    std::optional<vc::store::Outcome<vc::store::session::RunSession>> session;
  };
  auto prepare = [store = state.store, files = state.files,
                  own = run.own_session]() -> vc::store::Outcome<Prepared> {
    VELMO_TRY(auto hosts, store->allowed_hosts());
    VELMO_TRY(auto secrets, store->script_secrets());
    Prepared out{Reach{std::move(hosts), std::move(secrets)}, std::nullopt, std::nullopt};
    if (!files.empty()) {
      std::error_code ec;
      ec = vc::files::make_private_folders(files);
      if (ec) {
        out.folder_failure = ec.message();
        return out;
      }
    }
    if (own) out.session.emplace(vc::store::session::RunSession::open(store));
    return out;
  };
  // A flow that only computes and logs needs none of it: it runs with no
  // session and no hop to the pool at all.
  const bool store_work = vc::flows::run::waits(*run.steps);
  auto& runtime = rt::Runtime::of(co_await boost::asio::this_coro::executor);
  const std::string at = fmt::format("/scripts/{}/steps", run.name);
  const vc::flows::run::Limits limits{10'000, 1'000, 1'048'576, run.timeout};
  std::optional<std::string> user;
  if (run.caller.user) user = run.caller.user->id;
  const vc::outbox::Post post{state.senders, state.store, run.run_id, state.logs, user};
  auto tmp = std::make_shared<vc::builtins::TempOnDemand>("velmo-run-");

  // A flow of its own session whose steps only compute, log and work on
  // records runs as one job of the blocking pool: its preparations, every
  // store call in place and its commit, with no hop between them. It never
  // asks for a folder, so it has one attempt. The job claims its commit
  // against the stop: the first claim decides whether the run is kept.
  if (store_work && run.own_session && vc::flows::run::stays_in_store(*run.steps)) {
    vc::folders::Folders folders;
    if (state.asker) {
      folders.granted = state.asker->granted();
      folders.can_ask = true;
    }
    auto claim = std::make_shared<std::atomic<int>>(claim_open);
    // A run dropped before its job claimed its end (its awaiter cancelled,
    // the runtime stopping) keeps nothing, as a dropped flow's task would.
    struct Unclaimed {
      std::shared_ptr<std::atomic<int>> claim;
      ~Unclaimed() {
        int open = claim_open;
        claim->compare_exchange_strong(open, claim_stopped, std::memory_order_acq_rel);
      }
    };
    const Unclaimed unclaimed{claim};
    const bool test = run.test;
    struct Ran {
      vc::flows::run::Outcome outcome;
      std::vector<vc::outbox::Outgoing> messages;
      // The session's end, when it came back from the steps.
      std::optional<vc::store::Outcome<std::vector<vc::store::records::Written>>> finished;
    };
    // The job owns all it uses: a stop lets the awaiter go on while the job
    // runs to its end (its writes then rolled back).
    auto job = [app, prepare, run = std::move(run), at, limits, folders, user, tmp, claim,
                &runtime]() mutable -> vc::store::Outcome<Ran> {
      AppState& state = *app.state_;
      VELMO_TRY(auto prepared, prepare());
      if (prepared.folder_failure) {
        return vc::err(vc::store::Error::internal(std::move(*prepared.folder_failure)));
      }
      VELMO_TRY(auto session, std::move(*prepared.session));
      vc::builtins::Answers answers;
      const Shared shared{run, prepared.reach, tmp, answers, runtime, user};
      auto services = services_of(state, shared, std::move(session), folders);
      auto halted = [claim] { return claim->load(std::memory_order_acquire) == claim_stopped; };
      auto outcome = vc::flows::run::run_here(*run.steps, at, std::move(run.input), services,
                                              folders, limits, halted);
      std::vector<vc::outbox::Outgoing> messages;
      if (services.outbox) messages = services.outbox->take();
      int open = claim_open;
      if (!claim->compare_exchange_strong(open, claim_ended, std::memory_order_acq_rel)) {
        // Stopped first: the services go with the session uncommitted.
        return vc::err(vc::store::Error::internal(std::string(scripts::interrupted)));
      }
      const bool commit = outcome.result.ok() && !outcome.asked;
      std::optional<vc::store::Outcome<std::vector<vc::store::records::Written>>> finished;
      if (services.session) {
        finished.emplace(std::move(*services.session).finish(commit));
        services.session.reset();
      }
      if (messages.empty()) {
        if (auto made = tmp->made()) {
          std::error_code ec;
          fs::remove_all(*made, ec);
          tmp->dismiss();
        }
      }
      return Ran{std::move(outcome), std::move(messages), std::move(finished)};
    };
    auto watch = state.runs.stop.subscribe();
    auto one = rt::blocking(std::move(job));
    auto stopped = stop_claim(std::move(watch), claim);
    auto race = rt::first_of(std::move(one), std::move(stopped));
    auto raced = co_await std::move(race);
    scripts::Flowed out;
    if (raced.index() == 1) {
      out.result = vc::err(std::string(scripts::interrupted));
      co_return out;
    }
    auto done = std::get<0>(std::move(raced));
    if (!done) co_return vc::err(vc::store::Error::internal(std::move(done.error().text)));
    if (!*done) co_return vc::err(std::move(*done).error());
    Ran ran = std::move(*done).value();
    auto result = result_of(ran.outcome);
    const bool commit = result.ok() && !ran.outcome.asked;
    if (ran.finished) out.written = settled_writes(std::move(*ran.finished), commit, result);
    auto settled = scripts::settle(post, std::move(ran.messages), !result.ok(), test);
    out.deliveries = co_await std::move(settled);
    out.trace = std::move(ran.outcome.trace);
    out.result = std::move(result);
    co_return out;
  }

  Reach reach;
  std::optional<vc::store::Outcome<vc::store::session::RunSession>> first_session;
  if (store_work) {
    auto prepared = co_await rt::blocking(prepare);
    if (!prepared) co_return vc::err(vc::store::Error::internal(std::move(prepared.error().text)));
    if (!*prepared) co_return vc::err(std::move(*prepared).error());
    if (auto& failure = (*prepared)->folder_failure) {
      co_return vc::err(vc::store::Error::internal(std::move(*failure)));
    }
    reach = std::move((*prepared)->reach);
    first_session = std::move((*prepared)->session);
  }

  // What the attempts share: the answers so far and the folders refused.
  vc::builtins::Answers answers;
  unsigned asks = 0;
  std::vector<vc::folders::FolderRequest> declined;
  const Shared shared{run, reach, tmp, answers, runtime, user};

  // The attempts; a folder question starts the next one.
  scripts::Flowed out;
  for (;;) {
    // The folders granted and refused so far; a run asks five times at most.
    vc::folders::Folders folders;
    if (state.asker) {
      folders.granted = state.asker->granted();
      folders.refused = declined;
      folders.can_ask = asks < 5;
    }
    // The attempt's session: the first attempt's was opened with the run's
    // other preparations, each later attempt opens its own.
    std::optional<vc::store::session::RunSession> session;
    if (!store_work) {
      // Nothing to begin, commit or roll back.
    } else if (run.own_session && first_session) {
      auto opened = std::move(*first_session);
      first_session.reset();
      if (!opened) co_return vc::err(std::move(opened).error());
      session.emplace(std::move(opened).value());
    } else if (run.own_session) {
      auto open = [store = state.store] { return vc::store::session::RunSession::open(store); };
      auto opened = co_await rt::blocking(open);
      if (!opened) co_return vc::err(vc::store::Error::internal(std::move(opened.error().text)));
      if (!*opened) co_return vc::err(std::move(*opened).error());
      session.emplace(std::move(*opened).value());
    }
    auto services = services_of(state, shared, std::move(session), folders);
    const auto& outbox = services.outbox;

    // The flow raced against a stop: the stop receiver is subscribed before
    // the flow starts.
    auto watch = state.runs.stop.subscribe();
    // An attempt that may not ask is the last: it takes the input itself
    // rather than a copy (a webhook's may be a megabyte).
    const bool last = !folders.can_ask;
    auto flow = vc::flows::run::run(*run.steps, at, last ? std::move(run.input) : run.input,
                                    services, folders, limits);
    auto stopped = watch.wait();
    auto race = rt::first_of(std::move(flow), std::move(stopped));
    std::variant<vc::flows::run::Outcome, std::monostate> raced = co_await std::move(race);
    if (raced.index() == 1) {
      // Dropping the services closes the session uncommitted and the queue
      // unsent; nothing is logged here.
      out.result = vc::err(std::string(scripts::interrupted));
      break;
    }
    vc::flows::run::Outcome outcome = std::get<0>(std::move(raced));
    vc::Result<Value, std::string> result = result_of(outcome);

    // The commit decision.
    std::vector<vc::outbox::Outgoing> messages;
    if (outbox) messages = outbox->take();
    const bool commit = result.ok() && !outcome.asked;
    std::vector<vc::store::records::Written> written;
    if (services.session) {
      // With nothing left to do on the pool but removing the temporary
      // folder, the same job removes it.
      std::optional<fs::path> remove_too;
      if (!outcome.asked && messages.empty()) remove_too = tmp->made();
      auto finish = [s = std::move(*services.session), commit, remove_too]() mutable {
        auto finished = std::move(s).finish(commit);
        if (remove_too) {
          std::error_code ec;
          fs::remove_all(*remove_too, ec);
        }
        return finished;
      };
      services.session.reset();
      auto finished = co_await rt::blocking(std::move(finish));
      if (finished && remove_too) tmp->dismiss();
      if (!finished) {
        co_return vc::err(vc::store::Error::internal(std::move(finished.error().text)));
      }
      written = settled_writes(std::move(*finished), commit, result);
    }

    // A folder asked for: the attempt is thrown away whole; the next one sees
    // the answer.
    if (outcome.asked) {
      vc::expect(state.asker != nullptr, "a folder is asked for only where an asker is");
      ++asks;
      auto ask = state.asker->ask(*outcome.asked);
      auto answer = co_await std::move(ask);
      if (!answer) {
        out.trace = std::move(outcome.trace);
        out.result = vc::err(std::move(answer).error());
        break;
      }
      if (!*answer) declined.push_back(*outcome.asked);
      continue;
    }

    // The messages settled; the attempt's outcome is the run's.
    auto settled = scripts::settle(post, std::move(messages), !result.ok(), run.test);
    out.deliveries = co_await std::move(settled);
    out.written = std::move(written);
    out.trace = std::move(outcome.trace);
    out.result = std::move(result);
    break;
  }

  // Left to the folder's owner when the job may still be running (the
  // awaiter was cancelled): removing twice is harmless, a folder left
  // behind is not.
  if (auto made = tmp->made()) {
    auto remove = [path = std::move(*made)] {
      std::error_code ec;
      fs::remove_all(path, ec);
    };
    if (co_await rt::blocking(remove)) tmp->dismiss();
  }
  co_return out;
}

}  // namespace api
