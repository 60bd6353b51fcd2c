// One run's flow: what it may use (hosts, secrets, its folders, its own
// session), its attempts (again after each folder question), the race
// against the app's stop signal, the commit and the messages.

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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
  auto tmp = std::make_shared<vc::builtins::TempOnDemand>("velmo-run-");

  // What the attempts share: the answers so far, the folders refused, the
  // run's limits and where its messages are posted.
  vc::builtins::Answers answers;
  unsigned asks = 0;
  std::vector<vc::folders::FolderRequest> declined;

  auto& runtime = rt::Runtime::of(co_await boost::asio::this_coro::executor);
  const std::string at = fmt::format("/scripts/{}/steps", run.name);
  const vc::flows::run::Limits limits{10'000, 1'000, 1'048'576, run.timeout};
  std::optional<std::string> user;
  if (run.caller.user) user = run.caller.user->id;
  const vc::outbox::Post post{state.senders, state.store, run.run_id, state.logs, user};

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
    // The attempt's services: its paths, network, built-ins and outbox. A run
    // without a session of its own queues no message either.
    auto paths = std::make_shared<vc::builtins::Paths>();
    paths->granted = folders.areas();
    if (!state.files.empty()) paths->files = state.files;
    paths->tmp_on_demand = tmp;
    vc::services::Network::Seams seams;
    seams.runtime = &runtime;
    auto outbox = run.own_session ? std::make_shared<vc::outbox::Outbox>() : nullptr;
    vc::services::Services services{
        vc::services::DbContext{state.store, run.model, run.policy, run.caller, run.triggers},
        std::move(session),
        vc::services::Network(reach.hosts, reach.secrets, std::move(seams)),
        vc::builtins::Allowed(run.name, run.script->services),
        answers,
        state.endpoints,
        std::move(paths),
        state.logs,
        run.run_id,
        user,
        outbox};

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
    vc::Result<Value, std::string> result = Value(nullptr);
    if (outcome.result) {
      result = std::move(outcome.result).value();
    } else {
      result = vc::err(outcome.result.error().text());
    }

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
      if (!*finished) {
        if (commit) {
          result = vc::err(fmt::format("its writes were refused: {}", (*finished).error().message));
        }
      } else {
        written = std::move(*finished).value();
      }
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
