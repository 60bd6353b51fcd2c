// Signing in to an app server.
//
// - POST /__velmo/signin over loopback, one kept connection: the form read,
//   the token verified, the store steps on the blocking pool (the person's
//   roles read, the person recorded as seen), the 303 with the identity
//   cookie; beside `signin::sign_in` called in process with the same token
//   and the same steps, no HTTP. Figures: sign-ins per second, p50 and p99
//   of one; aim: under 0.5 ms added by the route.
// - `links::ask` (an e-mail link asked for) with 10,000 recent asks held,
//   spread over the last hour, each with its link while it lives (the last
//   15 minutes' worth), beside the same call with none held: the difference
//   is the prune and the count under the lock. Each call comes from a new
//   address and peer, so both limits pass; the ask and link it records are
//   taken out again inside the timed loop (a pop and a hash), so every call
//   finds the same 10,000. The mailer sends nothing. Aim: under 100 us a
//   call. links_ask/{held}/{links}: with links 0 the asks are held without
//   their links, which parts the walk over the asks from the sweep of the
//   pending links.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/address_v4.hpp>
#include <string>

#include "api/issuer/issuer.hpp"
#include "api/issuer/links.hpp"
#include "api/signin/routes.hpp"
#include "bench_support.hpp"
#include "signin_support.hpp"

namespace {

namespace vc = velmo_core;

void signin_post(benchmark::State& state) {
  vc::runtime::Runtime rt{velmo_bench::workers(2)};
  velmo_bench::SignInServer server(rt, {});
  const std::string body = "token=" + server.token("person-1") + "&return=%2Forders";
  const std::string request =
      "POST /__velmo/signin HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\ncontent-type: application/x-www-form-urlencoded\r\n"
      "content-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  auto connected = api::http::test::Client::connect(server.port());
  if (!connected) {
    state.SkipWithError(connected.error().c_str());
    return;
  }
  auto& c = *connected;
  velmo_bench::Timings timings;
  for (auto _ : state) {
    const auto began = velmo_bench::Timings::Clock::now();
    auto a = c.send(request)
                 ? c.read()
                 : vc::Result<api::http::test::Answer, std::string>(vc::err(std::string("send")));
    if (!a || a->status != 303 || !a->headers.first("set-cookie")) {
      state.SkipWithError(a ? ("status " + std::to_string(a->status) + " " + a->body).c_str()
                            : a.error().c_str());
      return;
    }
    timings.add(velmo_bench::Timings::Clock::now() - began);
  }
  state.SetItemsProcessed(state.iterations());
  timings.report(state);
}
BENCHMARK(signin_post)->Unit(benchmark::kMicrosecond)->UseRealTime();

void signin_in_process(benchmark::State& state) {
  vc::runtime::Runtime rt{velmo_bench::workers(2)};
  velmo_bench::SignInServer server(rt, {});
  const std::string token = server.token("person-1");
  api::http::Headers headers;
  headers.add("host", "127.0.0.1:" + std::to_string(server.port()));
  headers.add("content-type", "application/x-www-form-urlencoded");
  velmo_bench::Timings timings;
  for (auto _ : state) {
    const auto began = velmo_bench::Timings::Clock::now();
    auto res = vc::runtime::block_on(
        rt, api::signin::sign_in(server.state(), headers, api::signin::SignIn{token, "/orders"}));
    if (!res || res->status != 303 || !res->headers.first("set-cookie")) {
      state.SkipWithError("the sign-in failed");
      return;
    }
    timings.add(velmo_bench::Timings::Clock::now() - began);
  }
  state.SetItemsProcessed(state.iterations());
  timings.report(state);
}
BENCHMARK(signin_in_process)->Unit(benchmark::kMicrosecond)->UseRealTime();

void links_ask(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  vc::runtime::Runtime rt{velmo_bench::workers(2)};
  auto mailer = std::make_shared<velmo_bench::SilentMailer>();
  velmo_bench::SignInServer server(rt, {.issuer = true, .mailer = mailer});
  auto& issuer = *server.issuer;
  const std::int64_t now = 1'900'000'000;
  issuer.clock = [now] { return now; };
  {
    auto links = issuer.links.lock();
    for (std::size_t i = 0; i < held; ++i) {
      const auto at = now - 3599 + static_cast<std::int64_t>(i * 3599 / held);
      const std::string address = "held" + std::to_string(i) + "@example.com";
      links->recent.push_back(
          {address, boost::asio::ip::make_address_v4(0x0a000000u + i).to_string(), at});
      if (state.range(1) != 0 && at + api::issuer::link_life > now) {
        links->pending[api::issuer::hash(api::issuer::secret())] = {address, "/", at + 900};
      }
    }
  }
  api::http::Headers headers;
  headers.add("host", "127.0.0.1:" + std::to_string(server.port()));
  const std::string mark = "/__velmo/auth/link/";
  std::uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    const api::issuer::links::Peer peer = boost::asio::ip::make_address_v4(0xc0a80000u + n);
    api::issuer::links::Asked asked{"new" + std::to_string(n) + "@example.com", "/"};
    auto res = vc::runtime::block_on(
        rt, api::issuer::links::ask(server.state(), peer, headers, std::move(asked)));
    if (!res || res->status != 200) {
      state.SkipWithError(res ? ("status " + std::to_string(res->status)).c_str() : "stopped");
      return;
    }
    // Back to the held asks: this one's ask and link out again.
    const auto at = mailer->last.find(mark);
    const std::string secret =
        mailer->last.substr(at + mark.size(), mailer->last.find('\n', at) - at - mark.size());
    auto links = issuer.links.lock();
    links->recent.pop_back();
    if (links->pending.erase(api::issuer::hash(secret)) != 1) {
      state.SkipWithError("the link wasn't held");
      return;
    }
  }
  state.counters["held"] = static_cast<double>(issuer.links.lock()->recent.size());
}
BENCHMARK(links_ask)
    ->Args({0, 1})
    ->Args({10'000, 1})
    ->Args({10'000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmo_bench::Ratios ratios;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  std::printf("\nPOST over loopback / in process:\n");
  ratios.row("signin_post", "signin_in_process");
  std::printf("\n10,000 asks held / none:\n");
  ratios.row("links_ask/10000/1", "links_ask/0/1");
  ratios.row("links_ask/10000/0", "links_ask/0/1");
  benchmark::Shutdown();
  return 0;
}
