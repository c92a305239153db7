// DNS lookups per second against a dnsmasq started by this program on a
// loopback port: uncached through TDnsQuery beside c-ares asking the same
// server; and with the answer cached through TDNSQueryCache beside c-ares's
// answer kept in a hash map with its expiry checked on each lookup (this
// c-ares keeps no cache of its own), so each pair does the same work. Also
// IP-pattern matching of an address against a 1,000-entry list.
#include <ares.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "net/DNSQueryUnit.h"
#include "testsupport/TestServer.h"
#include "plugin/UnitTable.h"


namespace {

constexpr char kName[] = "host.bench";
constexpr char kAddress[] = "192.0.2.1";

// dnsmasq serving the bench's one name, through the tests' server fixture:
// a port free for both UDP and TCP (dnsmasq binds both), a throw-away
// folder, and the server stopped and its folder removed at the end.
class TResolver {
public:
  TResolver() {
    gs::test::TTestServer::TConfig config;
    config.Name = "dnsmasq";
    config.Prepare = [](gs::test::TTestServer& s) {
      std::ofstream(s / "zone.conf") << "local=/bench/\nhost-record=" << kName << "," << kAddress << "\n";
      return s.GiveToServer(s / "zone.conf");
    };
    config.Command = [](const gs::test::TTestServer& s) {
      return std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                      "--port=" + std::to_string(s.Port()), "--listen-address=127.0.0.1",
                                      "--bind-interfaces", "--conf-file=" + (s / "zone.conf"),
                                      "--user=" + s.Account().Name, "--pid-file=", "--local-ttl=300",
                                      "--log-facility=/dev/null"};
    };
    config.ReadyTimeoutMs = 10000;
    if (!FServer.Start(config)) {
      std::fprintf(stderr, "dnsmasq did not start: %s\n", FServer.Error().c_str());
      std::exit(1);
    }
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(FServer.Port()); }

private:
  gs::test::TTestServer FServer;
};

TResolver* gResolver = nullptr;

void UseResolver(gs::TDNSQueryProperties& props) {
  props.Server[0] = gResolver->Server();
  props.ServerCount = 1;
  props.Retry = 1;
  props.Timeout = 3;
}

void BM_Ours_Uncached(benchmark::State& state) {
  gs::TDNSQueryProperties props;
  UseResolver(props);
  gs::TDnsQuery query;
  query.Properties = &props;
  for (auto _ : state)
    if (!query.ALookup(kName) || query.GetAddress(0) != inet_addr(kAddress)) {
      state.SkipWithError("lookup failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_Uncached)->UseRealTime();

void BM_Ours_Cached(benchmark::State& state) {
  gs::TDNSQueryProperties props;
  UseResolver(props);
  props.CacheObject = std::make_unique<gs::TDNSQueryCacheObject>();
  props.UseCache = true;
  gs::TDNSQueryCache query(nullptr, false);
  query.Properties = &props;
  query.ALookup(kName);  // fills the cache outside the timed loop
  for (auto _ : state)
    if (!query.ALookup(kName) || query.GetAddress(0) != inet_addr(kAddress)) {
      state.SkipWithError("lookup failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_Cached)->UseRealTime();

struct TAresResult {
  bool Done = false;
  bool Ok = false;
};

void AresCallback(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<TAresResult*>(arg);
  r->Done = true;
  hostent* host = nullptr;
  if (status == ARES_SUCCESS && ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr) == ARES_SUCCESS) {
    r->Ok = host->h_addr_list[0] && *reinterpret_cast<in_addr_t*>(host->h_addr_list[0]) == inet_addr(kAddress);
    ares_free_hostent(host);
  }
}

void BM_CAres_Uncached(benchmark::State& state) {
  ares_channel channel;
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = 3000;
  options.tries = 1;
  if (ares_init_options(&channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS ||
      ares_set_servers_ports_csv(channel, gResolver->Server().c_str()) != ARES_SUCCESS) {
    state.SkipWithError("c-ares set-up failed");
    return;
  }
  for (auto _ : state) {
    TAresResult result;
    ares_query(channel, kName, 1 /* IN */, 1 /* A */, AresCallback, &result);
    while (!result.Done) {
      fd_set readers, writers;
      FD_ZERO(&readers);
      FD_ZERO(&writers);
      const int nfds = ares_fds(channel, &readers, &writers);
      if (nfds == 0) break;
      timeval tv{}, *tvp = ares_timeout(channel, nullptr, &tv);
      select(nfds, &readers, &writers, nullptr, tvp);
      ares_process(channel, &readers, &writers);
    }
    if (!result.Ok) state.SkipWithError("lookup failed");
  }
  ares_destroy(channel);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CAres_Uncached)->UseRealTime();

// c-ares's answer, asked once before the timed loop, kept by name with its
// expiry as a cache in front of it keeps it; each lookup finds the name and
// checks the expiry.
struct TCachedAnswer {
  in_addr_t Address = 0;
  std::chrono::steady_clock::time_point Expires;
};

void AresAddressCallback(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* out = static_cast<in_addr_t*>(arg);
  hostent* host = nullptr;
  if (status == ARES_SUCCESS && ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr) == ARES_SUCCESS) {
    if (host->h_addr_list[0]) *out = *reinterpret_cast<in_addr_t*>(host->h_addr_list[0]);
    ares_free_hostent(host);
  }
}

void BM_CAres_CachedInHashMap(benchmark::State& state) {
  ares_channel channel;
  if (ares_init(&channel) != ARES_SUCCESS ||
      ares_set_servers_ports_csv(channel, gResolver->Server().c_str()) != ARES_SUCCESS) {
    state.SkipWithError("c-ares set-up failed");
    return;
  }
  in_addr_t address = 0;
  ares_query(channel, kName, 1 /* IN */, 1 /* A */, AresAddressCallback, &address);
  for (int rounds = 0; rounds < 100; ++rounds) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int nfds = ares_fds(channel, &readers, &writers);
    if (nfds == 0) break;
    timeval tv{}, *tvp = ares_timeout(channel, nullptr, &tv);
    select(nfds, &readers, &writers, nullptr, tvp);
    ares_process(channel, &readers, &writers);
  }
  ares_destroy(channel);
  std::unordered_map<std::string, TCachedAnswer> cache;
  cache[kName] = {address, std::chrono::steady_clock::now() + std::chrono::seconds(300)};
  const std::string name = kName;
  for (auto _ : state) {
    const auto it = cache.find(name);
    if (it == cache.end() || it->second.Expires <= std::chrono::steady_clock::now() ||
        it->second.Address != inet_addr(kAddress)) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(it->second.Address);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CAres_CachedInHashMap)->UseRealTime();

// 999 patterns that miss (ranges, wildcards, CIDR blocks, exact addresses)
// and a last one that matches.
std::string IPList1000() {
  std::string list;
  for (int i = 0; i < 999; ++i) {
    switch (i % 4) {
      case 0: list += "10." + std::to_string(i % 250) + ".*.*;"; break;
      case 1: list += "172.16-31." + std::to_string(i % 250) + ".*;"; break;
      case 2: list += "192.168." + std::to_string(i % 250) + ".0/24;"; break;
      default: list += "198.51.100." + std::to_string(i % 250) + ";"; break;
    }
  }
  return list + "203.0.113.0/24";
}

template <bool (*Match)(const std::string&, const std::string&)>
void BM_Ours_MatchIPList1000(benchmark::State& state) {
  const std::string list = IPList1000();
  for (auto _ : state) {
    const bool hit = Match("203.0.113.77", list);
    benchmark::DoNotOptimize(hit);
    if (!hit) state.SkipWithError("no match");
  }
  state.SetItemsProcessed(state.iterations());
}
// The list as text each call (prepared once, then found in the cache), and
// the plain walk over the text that it replaces.
BENCHMARK(BM_Ours_MatchIPList1000<gs::MatchIPList>)->Name("BM_Ours_MatchIPList1000");
BENCHMARK(BM_Ours_MatchIPList1000<gs::MatchIPListWalk>)->Name("BM_Ours_MatchIPList1000_Walk");

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  ares_library_init(ARES_LIB_INIT_ALL);
  {
    TResolver resolver;
    gResolver = &resolver;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gResolver = nullptr;
  }
  ares_library_cleanup();
  gs::FinalizeUnits();
  return 0;
}
