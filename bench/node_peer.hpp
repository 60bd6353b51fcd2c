#pragma once
// The Node `http` peer of the app server benchmarks (bench/wrk/node_server.js):
// a child that serves the answers of a JSON file and prints its port first.
// The answers are copies of ours, so both sides send the same bytes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "api/http/test_client.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/json/value.hpp"

namespace velmo_bench {

struct NodePeer {
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// One of our answers as the peer's answers file holds it: status, fields
// (without the date, which the peer makes itself) and body.
inline velmo_core::json::Value peer_answer(const api::http::test::Answer& a) {
  velmo_core::json::Value fields = velmo_core::json::Value::array();
  bool dated = false;
  for (const auto& [name, value] : a.headers) {
    if (name == "date") {
      dated = true;
    } else {
      fields.push_back(name);
      fields.push_back(value);
    }
  }
  return {{"status", a.status},
          {"fields", fields},
          {"date", dated},
          {"body", velmo_core::base64::encode(a.body)}};
}

inline const std::string& node_server() {
  static const std::string path = std::string(VELMO_SOURCE_DIR) + "/bench/wrk/node_server.js";
  return path;
}

// Port 0 when the child did not start or did not print a port.
inline NodePeer start_node(const std::string& answers_file) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execlp("node", "node", node_server().c_str(), answers_file.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  NodePeer c{pid, 0};
  if (!line.empty() &&
      std::all_of(line.begin(), line.end(), [](unsigned char b) { return std::isdigit(b) != 0; })) {
    c.port = static_cast<std::uint16_t>(std::stoul(line));
  }
  return c;
}

inline void stop(NodePeer& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  waitpid(c.pid, nullptr, 0);
  c.pid = 0;
}

}  // namespace velmo_bench
