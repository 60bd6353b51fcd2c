#pragma once
// The assistant's routes on every app server, for the studio's panel beside
// the app's window: whether it can work, an ask answered as a stream of
// events while the answer runs in a task of its own, and the stored
// conversations shown, renamed and deleted. Only the app's developer, on
// their own server, reaches them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/agent/answer.hpp"
#include "api/agent/begin.hpp"
#include "api/agent/conversations.hpp"
#include "api/app.hpp"
#include "api/http/router.hpp"
#include "velmo_core/json/reader.hpp"

namespace api::agent {

// The body of an ask may carry files up to this many bytes in all.
inline constexpr std::size_t ask_limit = 26'214'400;

namespace routes_detail {
struct Rename {
  std::string title;
};

// The conversations an answer, a rename or a delete is working on. An
// answer saves its own copy when it ends and a rename writes the file it
// read, so anything else that read or wrote the file meanwhile would be
// undone: it is refused until the holder lets go.
class Answering {
 public:
  enum class Work { answer, change };

  // Holds the conversation for `work`; when something holds it already,
  // the refusal to give instead, which says what that is.
  std::optional<std::string> take(const std::string& id, Work work);
  void drop(const std::string& id);

  // Called in a rename's or a delete's job, with the conversation held and
  // before its file is touched; none in the studio. Tests stop a job there
  // to race an ask against it.
  std::function<void(const std::string& id)> in_job;

 private:
  std::mutex mutex_;
  std::map<std::string, Work> ids_;
};
}  // namespace routes_detail

// The store of the app server's conversations: `agent` in its app data
// folder, or beside its app file when it has none. Opens nothing.
Conversations conversations(const AppState& state);

// GET and POST /api/dev/agent; GET, PATCH and DELETE /api/dev/agent/{id}.
// Each answer's client reaches the model endpoint as the agent hook says.
http::Router routes(std::shared_ptr<AppState> state);
// The same over a given set of held conversations.
http::Router routes(std::shared_ptr<AppState> state,
                    std::shared_ptr<routes_detail::Answering> answering);

}  // namespace api::agent

namespace velmo_core::json {
template <>
struct Read<api::agent::Ask> {
  static void read(Reader& r, api::agent::Ask& out);
};
template <>
struct Read<api::agent::routes_detail::Rename> {
  static void read(Reader& r, api::agent::routes_detail::Rename& out);
};
}  // namespace velmo_core::json
