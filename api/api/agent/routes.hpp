#pragma once
// The assistant's routes on every app server, for the studio's panel beside
// the app's window: whether it can work, an ask answered as a stream of
// events while the answer runs in a task of its own, and the stored
// conversations shown, renamed and deleted. Only the app's developer, on
// their own server, reaches them.

#include <memory>
#include <mutex>
#include <set>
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

// The conversations an answer is working on: each is saved by its answer
// when it ends, so another ask, a rename or a delete meanwhile would be
// undone by that save and waits for it instead.
class Answering {
 public:
  bool take(const std::string& id);
  void drop(const std::string& id);
  bool busy(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};
}  // namespace routes_detail

// The store of the app server's conversations: `agent` in its app data
// folder, or beside its app file when it has none. Opens nothing.
Conversations conversations(const AppState& state);

// GET and POST /api/dev/agent; GET, PATCH and DELETE /api/dev/agent/{id}.
// Each answer's client reaches the model endpoint as the agent hook says.
http::Router routes(std::shared_ptr<AppState> state);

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
