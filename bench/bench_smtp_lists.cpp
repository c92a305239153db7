// Administrator list files: CheckListFile over a 10,000-line list served by
// the small-files cache (a third exact addresses, a third address and domain
// wildcards, a third client-address wildcards, blocks and ranges), against a
// loop of glibc fnmatch (case folded) over the same lines: each line is
// matched with the sender and both recipients (whole addresses for lines
// with "@", else their domains and the client address). The message is
// listed by no line, so both sides walk the whole list; a second message,
// listed by the last line, is compared too. The verdicts are compared once,
// outside the timed loops.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "plugin/UnitTable.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnit.h"

namespace {

constexpr int kLines = 10000;
constexpr char kListName[] = "/bench/config/blocked.dat";

std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    const std::string a = std::to_string(i % 250), b = std::to_string(i / 250 % 250);
    switch (i % 6) {
      case 0: lines.push_back("user" + n + "@host" + n + ".example"); break;
      case 1: lines.push_back("*@spam" + n + ".example"); break;
      case 2: lines.push_back("10." + b + "." + a + ".*"); break;
      case 3: lines.push_back("sales" + n + "@shop" + n + ".test"); break;
      case 4: lines.push_back("*.bad" + n + ".test"); break;
      default: lines.push_back("172." + b + "." + a + ".1-172." + b + "." + a + ".50"); break;
    }
  }
  return lines;
}

std::string ListText(const std::vector<std::string>& lines, const std::string& last) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text + last + "\r\n";
}

class TMemoryFiles final : public gs::ISmallFilesCache {
public:
  bool GetFile(const std::string& fileName, std::string& data) override {
    const auto it = Files.find(fileName);
    if (it == Files.end()) return false;
    data = it->second;
    return true;
  }
  void DropFile(const std::string&) override {}
  void DropTree(const std::string&) override {}
  std::map<std::string, std::string> Files;
};

struct TMessage {
  std::string Sender, SenderDomain;
  std::vector<std::string> Recipients, RecipientDomains;
  std::string IP;
};

const TMessage kClean{"ann@example.org", "example.org", {"bob@other.org", "carl@remote.net"},
                      {"other.org", "remote.net"}, "192.0.2.7"};
const TMessage kListed{"ann@example.org", "example.org", {"bob@other.org", "dora@last.test"},
                       {"other.org", "last.test"}, "192.0.2.7"};

gs::TSMTPConnection Record(const TMessage& m) {
  gs::TSMTPConnection c;
  c.From = "<" + m.Sender + ">";
  for (const std::string& r : m.Recipients) {
    c.Recipient += "<" + r + ">;";
    ++c.Recipients;
  }
  c.RemoteAddress = m.IP;
  return c;
}

// The same lines and values through fnmatch; False when a line matches, as
// the list check answers.
bool PeerCheck(const std::vector<std::string>& patterns, const TMessage& m) {
  for (const std::string& p : patterns) {
    const char* pattern = p.c_str();
    if (p.find('@') != std::string::npos) {
      if (fnmatch(pattern, m.Sender.c_str(), FNM_CASEFOLD) == 0) return false;
      for (const std::string& r : m.Recipients)
        if (fnmatch(pattern, r.c_str(), FNM_CASEFOLD) == 0) return false;
    } else {
      if (fnmatch(pattern, m.SenderDomain.c_str(), FNM_CASEFOLD) == 0) return false;
      for (const std::string& d : m.RecipientDomains)
        if (fnmatch(pattern, d.c_str(), FNM_CASEFOLD) == 0) return false;
      if (fnmatch(pattern, m.IP.c_str(), 0) == 0) return false;
    }
  }
  return true;
}

TMemoryFiles* gFiles = nullptr;
std::vector<std::string> gPatterns;

void Ours(benchmark::State& state, const TMessage* m) {
  gs::TSMTPConnection c = Record(*m);
  for (auto _ : state) benchmark::DoNotOptimize(gs::CheckListFile(c, kListName, "", ""));
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
}

void Peer(benchmark::State& state, const TMessage* m) {
  for (auto _ : state) benchmark::DoNotOptimize(PeerCheck(gPatterns, *m));
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
}

BENCHMARK_CAPTURE(Ours, not listed, &kClean)->Name("CheckListFile/10001 lines/not listed");
BENCHMARK_CAPTURE(Peer, not listed, &kClean)->Name("fnmatch loop/10001 lines/not listed");
BENCHMARK_CAPTURE(Ours, listed by the last line, &kListed)->Name("CheckListFile/10001 lines/last line lists");
BENCHMARK_CAPTURE(Peer, listed by the last line, &kListed)->Name("fnmatch loop/10001 lines/last line lists");

bool SameVerdicts() {
  bool same = true;
  for (const TMessage* m : {&kClean, &kListed}) {
    gs::TSMTPConnection c = Record(*m);
    const bool ours = gs::CheckListFile(c, kListName, "", ""), peer = PeerCheck(gPatterns, *m);
    std::printf("%s: ours %s, fnmatch %s\n", m == &kClean ? "clean message" : "listed message",
                ours ? "not listed" : "listed", peer ? "not listed" : "listed");
    same = same && ours == peer;
  }
  return same && !PeerCheck(gPatterns, kListed) && PeerCheck(gPatterns, kClean);
}

}  // namespace

int main(int argc, char** argv) {
  gs::InitializeUnits();
  const std::vector<std::string> lines = Lines();
  gPatterns = lines;
  gPatterns.push_back("*@last.test");
  gFiles = new TMemoryFiles;
  gFiles->Files[kListName] = ListText(lines, "*@last.test");
  gs::ISmallFilesCache* previous = gs::SetSmallFilesCache(gFiles);
  if (!SameVerdicts()) return gs::bench::Disagree();
  const int result = gs::bench::RunSelectedBenchmarks(argc, argv);
  gs::SetSmallFilesCache(previous);
  delete gFiles;
  gs::FinalizeUnits();
  return result;
}
