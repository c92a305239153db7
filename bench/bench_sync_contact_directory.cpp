// Publishing shared contacts to a directory: 10,000 contact entries added
// through the contact directory's builders (escaped DN, entry lines from the
// card) and LDAPApplyLDIF, against libldap's ldap_add_ext_s adding the same
// entries from attribute lists built straight from the same cards, over the
// same ldaps connection to a loopback slapd started as the tests start it.
// Each repetition deletes what it added with the clock stopped. The server
// works in its own process: the CPU time of this one is the figure compared.
#include <benchmark/benchmark.h>
#include <ldap.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Components/Lib/StringUnitText.h"
#include "bench/BenchMain.h"
#include "sync/GWLDAPUnit.h"
#include "sync/LDAPSyncPassword.h"
#include "testsupport/DirectoryServers.h"
#include "testsupport/TestCertificates.h"
#include "versit/VersitUnitCard.h"

namespace {

// AddOurs and AddPeer index Cards without a bounds check, so a count passed to them must not
// exceed this.
constexpr int kContacts = 10000;
constexpr const char* kBase = "dc=example,dc=com";

// Holds what the check and both benchmarks share: the running server, one bound connection and the
// cards. A failed step in the constructor ends the process through Fail, so code that gets a
// TDirectory can rely on a bound ld and a full card list.
struct TDirectory {
  gs::test::TSlapdSetup Setup;
  gs::test::TTestServer Server;
  gs::PLDAP ld = nullptr;
  std::vector<std::unique_ptr<gs::TvCard>> Cards;

  TDirectory() {
    const gs::test::TTestCertificates& certs = gs::test::TTestCertificates::Get();
    if (!certs.Ok()) Fail(certs.Error);
    Setup.Suffixes = {kBase};
    Setup.CertificateFile = certs.Good;
    Setup.CAFile = certs.CA;
    if (!Server.Start(gs::test::SlapdServer(Setup))) Fail(Server.Error());
    // The settings, with the CA file of the test certificates, go in before the client library is
    // loaded and the connection is opened.
    gs::LDAPSetSettings({true, certs.CA});
    if (!gs::LDAPInitDriver(nullptr)) Fail("no LDAP client library");
    ld = gs::LDAPOpen("127.0.0.1", Setup.TLSPort, true);
    // Zero means a successful bind here. The null test comes first, so a failed open is not passed
    // on to LDAPBind.
    if (!ld || gs::LDAPBind(ld, Setup.AdminDN(), Setup.Password, gs::kLDAPAuthSimple) != 0) Fail("bind failed");
    for (int i = 0; i < kContacts; ++i) {
      auto card = std::make_unique<gs::TvCard>();
      card->FN = "Person " + std::to_string(i) + ", Sales";
      card->Email.emplace_back();
      card->Email.back().Email = "p" + std::to_string(i) + "@example.com";
      Cards.push_back(std::move(card));
    }
  }
  static void Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
  }
  // Called again in each repetition with the same title, which gives the same DN. Nothing here
  // looks at the outcome of the add, so work goes on with that DN either way.
  std::string Group(const char* title) {
    const std::string dn = gs::GetLDAPGroupDN(kBase, title);
    gs::AddLDAPGroupEntry(ld, dn, title);
    return dn;
  }
};

// Built on the first call and kept until the process ends, so the server is started and the cards
// are made once for all callers.
TDirectory& Directory() {
  static TDirectory d;
  return d;
}

// Both adders take the uid from here. Equal indexes therefore give equal uid lines, and the
// listing filter (uid=*) finds the entries of both.
std::string ContactID(int i) { return "c" + std::to_string(i); }

// Ours: the unit's DN and entry builders and its LDIF add.
std::vector<std::string> AddOurs(TDirectory& d, const std::string& group, int count) {
  std::vector<std::string> dns;
  for (int i = 0; i < count; ++i) {
    gs::TvCard& card = *d.Cards[i];
    const std::string dn = gs::BuildLDAPContactDN(card, group);
    if (gs::LDAPApplyLDIF(d.ld, dn, gs::BuildLDAPContactEntry(card, ContactID(i)), true, true, false) != 0)
      TDirectory::Fail("add failed: " + dn);
    dns.push_back(dn);
  }
  return dns;
}

// The peer: the same attributes as value lists, one ldap_add_ext_s each.
std::vector<std::string> AddPeer(TDirectory& d, const std::string& group, int count) {
  std::vector<std::string> dns;
  for (int i = 0; i < count; ++i) {
    const gs::TvCard& card = *d.Cards[i];
    const std::string fn = card.FN, mail = card.Email.front().Email, uid = ContactID(i);
    std::string escaped;
    // Escapes the four special characters that matter for these generated names; it is not a
    // general DN escaper. "Person 7, Sales" becomes "Person 7\, Sales".
    for (char c : fn) {
      if (c == ',' || c == '+' || c == '=' || c == '\\') escaped += '\\';
      escaped += c;
    }
    // The RDN has two parts, cn and mail, joined by an unescaped plus sign. Both values must also
    // appear among the attributes below, since a server may refuse an entry that lacks its naming
    // values.
    const std::string dn = "cn=" + escaped + "+mail=" + mail + "," + group;
    // LDAPMod takes non-const pointers and null-terminated value arrays. The arrays point into fn,
    // mail and uid, which live until the synchronous add has returned.
    char* oc[] = {const_cast<char*>("inetOrgPerson"), nullptr};
    char* uidv[] = {const_cast<char*>(uid.c_str()), nullptr};
    char* fnv[] = {const_cast<char*>(fn.c_str()), nullptr};
    char* mailv[] = {const_cast<char*>(mail.c_str()), nullptr};
    LDAPMod mods[] = {{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {oc}},
                      {LDAP_MOD_ADD, const_cast<char*>("uid"), {uidv}},
                      {LDAP_MOD_ADD, const_cast<char*>("cn"), {fnv}},
                      {LDAP_MOD_ADD, const_cast<char*>("displayName"), {fnv}},
                      {LDAP_MOD_ADD, const_cast<char*>("sn"), {fnv}},
                      {LDAP_MOD_ADD, const_cast<char*>("mail"), {mailv}}};
    LDAPMod* list[] = {&mods[0], &mods[1], &mods[2], &mods[3], &mods[4], &mods[5], nullptr};
    if (ldap_add_ext_s(d.ld, dn.c_str(), list, nullptr, nullptr) != LDAP_SUCCESS) TDirectory::Fail("add failed: " + dn);
    dns.push_back(dn);
  }
  return dns;
}

// Empties the group so that the next repetition can add the same DNs; an entry still there would
// make its add fail and end the run.
void DeleteAll(TDirectory& d, const std::vector<std::string>& dns) {
  for (const std::string& dn : dns) ldap_delete_ext_s(d.ld, dn.c_str(), nullptr, nullptr);
}

// The sorted attribute lines of the entries under a group.
std::vector<std::string> Entries(TDirectory& d, const std::string& group) {
  std::vector<std::string> lines;
  if (!gs::ListLDAPSubtree(d.ld, group, "(uid=*)", false, lines)) TDirectory::Fail("listing failed");
  // DN lines have to go because the two groups have different names, so they could not match.
  // Empty lines carry no attribute.
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.empty() || l.rfind("dn:", 0) == 0; }),
              lines.end());
  // Sorting removes the influence of the order in which the server returns entries and attributes.
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool Agree() {
  TDirectory& d = Directory();
  const std::string a = d.Group("Check A"), b = d.Group("Check B");
  AddOurs(d, a, 20);
  AddPeer(d, b, 20);
  const std::vector<std::string> ours = Entries(d, a), peer = Entries(d, b);
  std::fprintf(stderr, "20 contacts each: %zu attribute lines ours, %zu the peer's\n", ours.size(), peer.size());
  // Six attributes for each of 20 contacts make 120 lines. The count keeps two equally empty
  // listings from passing as agreement.
  return ours == peer && ours.size() == 20 * 6;
}

void BM_PublishContacts_Ours(benchmark::State& state) {
  TDirectory& d = Directory();
  const std::string group = d.Group("Bench Ours");
  for (auto _ : state) {
    const std::vector<std::string> dns = AddOurs(d, group, kContacts);
    // The deletes run between pause and resume, so the measured part is the 10,000 adds.
    state.PauseTiming();
    DeleteAll(d, dns);
    state.ResumeTiming();
  }
}

void BM_PublishContacts_LibLDAP(benchmark::State& state) {
  TDirectory& d = Directory();
  const std::string group = d.Group("Bench Peer");
  for (auto _ : state) {
    const std::vector<std::string> dns = AddPeer(d, group, kContacts);
    state.PauseTiming();
    DeleteAll(d, dns);
    state.ResumeTiming();
  }
}

// One iteration per repetition: the five repetitions give five separate timings, each of a full
// round of adds.
BENCHMARK(BM_PublishContacts_Ours)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishContacts_LibLDAP)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, Agree); }
