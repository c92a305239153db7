// The directory settings file of 5,000 domains (every element of an entry,
// the phone-system block in every other one, half the domains served) read
// into the directory domain table by LoadADSettings, beside libxml2 parsing
// the same file and reading the same elements into the same records, with
// the same conversions (the number and password readers, the object filters
// and the served-domain check are called on both sides). Both tables are
// compared once, outside the timed loops. Each of our rounds reads one of
// two copies of the file with different dates, so every call rebuilds.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/DomainUnitCore.h"
#include "bench/BenchMain.h"
#include "db/DBTypes.h"
#include "sync/LDAPSyncUnit.h"

namespace {

using gs::TADDomain;
using gs::TCiscoDomainSyncSettings;

constexpr int kDomains = 5000;

std::string Folder() { return gs::bench::ScratchRoot("gsbenchsyncad"); }
std::string FileA() { return Folder() + "syncad-a.dat"; }
std::string FileB() { return Folder() + "syncad-b.dat"; }

// Both the document and the served domains registered in main take their names from here; the
// served-domain check depends on the two matching.
std::string DomainName(int i) { return "domain" + std::to_string(i) + ".example.com"; }

// Builds one ITEM per domain and varies the values by index, so that the two readers are compared
// on different branches and not on 5,000 equal records.
std::string Document() {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DOMAINS>\r\n";
  for (int i = 0; i < kDomains; ++i) {
    const std::string n = std::to_string(i);
    // Writes the value as it stands, without XML escaping, so a caller must pass markup characters
    // already escaped.
    auto add = [&](const char* tag, const std::string& value) {
      s += "    <" + std::string(tag) + ">" + value + "</" + tag + ">\r\n";
    };
    s += "  <ITEM>\r\n";
    add("DOMAIN", DomainName(i));
    add("ACTIVE", std::to_string(i % 2));
    add("HOST", "ldap://dc" + n + ".example.com:389");
    add("USER", "CN=svc" + n + ",CN=Users,DC=example,DC=com");
    // Every tenth password is stored wrapped, the others as plain text with an entity: domain 10
    // gets the wrapped form of "secret10", domain 11 gets "plain&amp;11", which parses to
    // "plain&11".
    add("PASS", i % 10 == 0 ? gs::WrapDBPassword("secret" + n, true) : "plain&amp;" + n);
    add("SECHOST", "dc" + n + "b.example.com");
    add("HOSTDOMAINACTIVE", "1");
    add("HOSTDOMAIN", "EXAMPLE;example.local");
    add("DN", "DC=example,DC=com");
    // Every third domain has a non-empty SYNCACCOUNTS and separate filter lists. The others leave
    // it empty and carry OBJECTS instead, which sends the reader down its other branch.
    if (i % 3 == 0) {
      add("SYNCACCOUNTS", "1");
      add("ACCOUNTFILTERS", "(objectClass=user) ; (objectClass=person)");
      add("SYNCGROUPS", std::to_string(i % 2));
      add("GROUPFILTERS", "");
    } else {
      add("SYNCACCOUNTS", "");
      // Mixes items with a type prefix and one without, and puts spaces around an equals sign, to
      // give ParseObjectFilters more than one form to handle.
      add("OBJECTS", "group:(cn=staff" + n + ");inetorgperson:(uid=*);(objectClass = MailGroup)");
    }
    add("USERNAMEFROMCN", "0");
    add("USERNAME_PREFERE_SAMACCOUNTNAME", "1");
    add("LDAPUSERFROMDN", "0");
    add("DISABLEVCARDSYNC", "0");
    add("ADUSERNAMETOALIAS", "1");
    add("CREATEGROUPSFOROUS", "0");
    add("GROUPSFOROUSROOT", "OU=Groups,DC=example,DC=com");
    add("GROUPSFOROUSROOTNAME", "Groups " + n);
    add("USERNAMEFROMADUSERNAME", "1");
    add("USERNAMEFROMSPECIALFIELD", "");
    add("DISPLAYNAMEFROMADGIVENNAME", "0");
    add("ALLDATADELETION", "0");
    add("GROUPSUPPORTREMOTEMEMBERS", "1");
    add("VCARDMAP", "FN=displayName;TEL=telephoneNumber;EMAIL=mail");
    add("GUIDSOURCE", "objectGUID");
    add("WHENCHANGEDSOURCE", "whenChanged");
    add("SSOACTIVE", "1");
    add("SSOSERVICENAME", "HTTP/mail" + n + ".example.com");
    add("SSOMATCHING", std::to_string(i % 4));
    add("EXTERNALSYNC", "0");
    add("EXTERNALSYNCLIB", "");
    add("LDAPSERVERTYPE", std::to_string(i % 2));
    // The even indexes are also the ones main registers as served, so every domain with this block
    // keeps its name in the table. Its password holds an entity too: "p&lt;w4" reads as "p<w4".
    if (i % 2 == 0) {
      s += "    <CISCOSYNC><enabled>1</enabled><host>https://cucm" + n +
           ".example.com:8443</host><adminusername>axl</adminusername><adminpass>p&lt;w" + n +
           "</adminpass><singleinboxenabled>1</singleinboxenabled><SyncDBConnection>sqlite;inbox.db</SyncDBConnection>"
           "<SingleInboxHost>cuc.example.com</SingleInboxHost><singleinboxpushurl>https://mail.example.com/"
           "ciscopush.php?domain=" + DomainName(i) + "</singleinboxpushurl><singleinboxuser>vm</singleinboxuser>"
           "<singleinboxpassword>vmpw</singleinboxpassword><ciscosource>1</ciscosource><tksource>0</tksource>"
           "<ldapexportactive>0</ldapexportactive><ldapuidsource>0</ldapuidsource><ldapphonesource>0</ldapphonesource>"
           "<jabberenabled>1</jabberenabled><jabberhost>xmpp.example.com</jabberhost><jabberdomain>example.com"
           "</jabberdomain><sipenabled>1</sipenabled></CISCOSYNC>\r\n";
    }
    s += "  </ITEM>\r\n";
  }
  s += "</DOMAINS>\r\n";
  return s;
}

void WriteFile(const std::string& path, const std::string& text, time_t stamp) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The stamp
  // must come after that, or the late write would replace it with the current time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  const utimbuf times{stamp, stamp};
  utime(path.c_str(), &times);
}

// ---- the libxml2 side ------------------------------------------------------------------

// The texts of an element's children by tag, first occurrence kept (as a
// child lookup by name finds it).
struct TChildTexts {
  std::vector<std::pair<std::string_view, std::string>> Items;

  // The names are views into the libxml2 nodes and the texts are copies, so an object of this type
  // must not be used after xmlFreeDoc.
  explicit TChildTexts(xmlNodePtr parent) {
    for (xmlNodePtr c = parent->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const std::string_view name = reinterpret_cast<const char*>(c->name);
      // Skipping a name already stored is what makes the first occurrence win.
      if (Find(name)) continue;
      // Returns a newly allocated copy with entities resolved, which the caller must free. For an
      // element with children, such as CISCOSYNC, it is the joined text of all of them.
      xmlChar* content = xmlNodeGetContent(c);
      Items.emplace_back(name, content ? reinterpret_cast<const char*>(content) : "");
      xmlFree(content);
    }
  }
  // The result points into Items, which does not change after construction, so it stays valid as
  // long as the object does. Null means there is no such child.
  const std::string* Find(std::string_view name) const {
    for (const auto& item : Items)
      if (item.first == name) return &item.second;
    return nullptr;
  }
  // A missing element and an empty one both come back as an empty string, so callers cannot tell
  // them apart.
  std::string Text(std::string_view name) const {
    const std::string* s = Find(name);
    return s ? *s : std::string();
  }
  // Two readings of a flag: Number converts the text first and compares the value, while Exact
  // wants the single character 1 and takes "01" as off. Each field must use the reading that
  // LoadADSettings uses, or the tables may differ on unusual input.
  bool Number(std::string_view name) const { return gs::AnsiToInt(Text(name)) == 1; }
  bool Exact(std::string_view name) const { return Text(name) == "1"; }
  // The cast keeps the low eight bits, so a converted value of 257 becomes 1.
  uint8_t Byte(std::string_view name) const { return static_cast<uint8_t>(gs::AnsiToCardinal(Text(name))); }
};

// Copies each trimmed item, since the views passed to the callback need not outlive the call.
// "(objectClass=user) ; (objectClass=person)" gives two filters without the spaces around the
// semicolon.
std::vector<std::string> Filters(const std::string& text) {
  std::vector<std::string> out;
  gs::ForEachTrimmedItem(text, ';', [&](std::string_view item) { out.emplace_back(item); });
  return out;
}

TCiscoDomainSyncSettings LibXML2Cisco(xmlNodePtr node) {
  TCiscoDomainSyncSettings s;
  // A domain without the block, which is every odd index, gets default settings.
  if (!node) return s;
  const TChildTexts c(node);
  s.Enabled = c.Exact("enabled");
  s.Host = c.Text("host");
  s.AdminUsername = c.Text("adminusername");
  s.AdminPassword = c.Text("adminpass");
  s.SingleInboxEnabled = c.Exact("singleinboxenabled");
  s.SyncDBConnection = c.Text("SyncDBConnection");
  s.SingleInboxHost = c.Text("SingleInboxHost");
  s.SingleInboxPushURL = c.Text("singleinboxpushurl");
  s.SingleInboxUser = c.Text("singleinboxuser");
  s.SingleInboxPassword = c.Text("singleinboxpassword");
  s.CiscoSource = static_cast<gs::TCISCOUidMapping>(c.Byte("ciscosource"));
  s.TKSource = static_cast<gs::TTKUidMapping>(c.Byte("tksource"));
  s.LDAPExportEnabled = c.Exact("ldapexportactive");
  s.LDAPUIDMapping = static_cast<gs::TLDAPUidMapping>(c.Byte("ldapuidsource"));
  s.LDAPPhoneMapping = static_cast<gs::TLDAPPhoneMapping>(c.Byte("ldapphonesource"));
  s.JabberEnabled = c.Exact("jabberenabled");
  s.JabberHost = c.Text("jabberhost");
  s.JabberDomain = c.Text("jabberdomain");
  s.SipEnabled = c.Exact("sipenabled");
  return s;
}

// A file that cannot be parsed gives an empty table, which the size check in SameTables then
// reports.
std::vector<TADDomain> LibXML2Table(const std::string& path) {
  std::vector<TADDomain> table;
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (!doc) return table;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr e = root ? root->children : nullptr; e; e = e->next) {
    // The line breaks and indents between elements are text nodes of their own and are passed over
    // here.
    if (e->type != XML_ELEMENT_NODE) continue;
    const TChildTexts c(e);
    // The reference holds until the next emplace_back may move the records, so it must not be kept
    // beyond this round of the loop.
    TADDomain& d = table.emplace_back();
    d.Domain = c.Text("DOMAIN");
    d.Active = c.Number("ACTIVE");
    d.Host = c.Text("HOST");
    d.User = c.Text("USER");
    // The same function with true wrapped every tenth password in Document; false asks for the
    // opposite direction.
    d.Pass = gs::WrapDBPassword(c.Text("PASS"), false);
    d.SecHost = c.Text("SECHOST");
    d.HostDomainActive = c.Number("HOSTDOMAINACTIVE");
    d.HostDomain = c.Text("HOSTDOMAIN");
    d.DN = c.Text("DN");
    const std::string syncAccounts = c.Text("SYNCACCOUNTS");
    // Non-empty text selects the separate account and group settings, even when it is "0". Empty
    // or missing text leaves the filters to the combined OBJECTS list.
    if (!syncAccounts.empty()) {
      d.SyncAccounts = syncAccounts == "1";
      d.AccountFilters = Filters(c.Text("ACCOUNTFILTERS"));
      d.SyncGroups = c.Exact("SYNCGROUPS");
      d.GroupFilters = Filters(c.Text("GROUPFILTERS"));
    } else {
      gs::ParseObjectFilters(c.Text("OBJECTS"), d);
    }
    d.UserNameFromCN = c.Number("USERNAMEFROMCN");
    d.UserName_Prefere_SamAccountName = c.Number("USERNAME_PREFERE_SAMACCOUNTNAME");
    d.LDAPUserFromDN = c.Number("LDAPUSERFROMDN");
    d.DisableVCARDSync = c.Exact("DISABLEVCARDSYNC");
    d.ADUserNameToAlias = c.Number("ADUSERNAMETOALIAS");
    d.CreateGroupsForOUS = c.Number("CREATEGROUPSFOROUS");
    d.GroupsForOUSRoot = c.Text("GROUPSFOROUSROOT");
    d.GroupsForOUSRootName = c.Text("GROUPSFOROUSROOTNAME");
    d.UserNameFromADUserName = c.Number("USERNAMEFROMADUSERNAME");
    d.UserNameFromSpecialField = c.Text("USERNAMEFROMSPECIALFIELD");
    d.DisplayNameFromADGivenName = c.Number("DISPLAYNAMEFROMADGIVENNAME");
    d.AllDataDeletion = c.Number("ALLDATADELETION");
    d.GroupSupportRemoteMembers = c.Number("GROUPSUPPORTREMOTEMEMBERS");
    d.vCardMap = c.Text("VCARDMAP");
    d.GUIDSource = c.Text("GUIDSOURCE");
    d.WhenChangedSource = c.Text("WHENCHANGEDSOURCE");
    d.SSOActive = c.Number("SSOACTIVE");
    d.SSOServiceName = c.Text("SSOSERVICENAME");
    // Keeps what follows the first slash: "HTTP/mail7.example.com" becomes "mail7.example.com". A
    // name without a slash stays as read.
    if (const size_t slash = d.SSOServiceName.find('/'); slash != std::string::npos)
      d.SSOServiceName = gs::Trim(std::string_view(d.SSOServiceName).substr(slash + 1));
    d.SSOAccountMatching = gs::AnsiToInt(c.Text("SSOMATCHING"));
    d.ExternalSync = c.Number("EXTERNALSYNC");
    d.ExternalSyncLibrary = c.Text("EXTERNALSYNCLIB");
    // TChildTexts keeps just the joined text of the block, so the node itself is looked up again,
    // and the search stops at the first match.
    xmlNodePtr cisco = nullptr;
    for (xmlNodePtr k = e->children; k && !cisco; k = k->next)
      if (k->type == XML_ELEMENT_NODE && std::string_view(reinterpret_cast<const char*>(k->name)) == "CISCOSYNC")
        cisco = k;
    // Set for every domain, with or without the block, because Same and SameTables both read
    // through this pointer.
    d.CiscoSync = std::make_shared<const TCiscoDomainSyncSettings>(LibXML2Cisco(cisco));
    const std::string serverType = c.Text("LDAPSERVERTYPE");
    d.LdapServerType = static_cast<gs::TLdapServerType>(serverType.empty() ? 0 : static_cast<uint8_t>(gs::AnsiToInteger(serverType)));
    // A domain that is not served keeps its record but loses its name. SameTables counts the
    // served ones by this, and main must have registered them before the table is read.
    if (!gs::IsLocalDomain(d.Domain)) d.Domain.clear();
    // Comes after the filters have been read on either branch, since it works on the record as
    // filled so far.
    gs::DefaultObjectFilters(d);
  }
  xmlFreeDoc(doc);
  return table;
}

// ---- comparison -------------------------------------------------------------------------

std::vector<TADDomain>& OurTable() {
  // Allocated once and not destroyed at exit, so the table is not subject to the order of static
  // destruction.
  static auto* table = new std::vector<TADDomain>;
  return *table;
}
// The rebuild hook: copies the table it is handed, so the comparison can read it after
// LoadADSettings has returned.
void KeepTable(const std::vector<TADDomain>& table) { OurTable() = table; }

// Compares field by field, so a field added to the table must be added here and in LibXML2Table to
// be covered. Both CiscoSync pointers are tested before they are followed, and a null one counts
// as a difference.
bool Same(const TADDomain& a, const TADDomain& b) {
  return a.Domain == b.Domain && a.Active == b.Active && a.Host == b.Host && a.User == b.User && a.Pass == b.Pass &&
         a.SecHost == b.SecHost && a.HostDomainActive == b.HostDomainActive && a.HostDomain == b.HostDomain &&
         a.DN == b.DN && a.SyncAccounts == b.SyncAccounts && a.AccountFilters == b.AccountFilters &&
         a.SyncGroups == b.SyncGroups && a.GroupFilters == b.GroupFilters && a.UserNameFromCN == b.UserNameFromCN &&
         a.UserName_Prefere_SamAccountName == b.UserName_Prefere_SamAccountName &&
         a.LDAPUserFromDN == b.LDAPUserFromDN && a.DisableVCARDSync == b.DisableVCARDSync &&
         a.ADUserNameToAlias == b.ADUserNameToAlias && a.CreateGroupsForOUS == b.CreateGroupsForOUS &&
         a.GroupsForOUSRoot == b.GroupsForOUSRoot && a.GroupsForOUSRootName == b.GroupsForOUSRootName &&
         a.UserNameFromADUserName == b.UserNameFromADUserName &&
         a.UserNameFromSpecialField == b.UserNameFromSpecialField &&
         a.DisplayNameFromADGivenName == b.DisplayNameFromADGivenName && a.AllDataDeletion == b.AllDataDeletion &&
         a.GroupSupportRemoteMembers == b.GroupSupportRemoteMembers && a.vCardMap == b.vCardMap &&
         a.GUIDSource == b.GUIDSource && a.WhenChangedSource == b.WhenChangedSource && a.SSOActive == b.SSOActive &&
         a.SSOServiceName == b.SSOServiceName && a.SSOAccountMatching == b.SSOAccountMatching &&
         a.ExternalSync == b.ExternalSync && a.ExternalSyncLibrary == b.ExternalSyncLibrary &&
         a.CiscoSync && b.CiscoSync && *a.CiscoSync == *b.CiscoSync && a.LdapServerType == b.LdapServerType;
}

bool SameTables() {
  // The hook is set for this one load and removed straight after, so the timed loads do not pay
  // for copying the table.
  gs::SetADDomainsRebuiltHook(&KeepTable);
  const bool rebuilt = gs::LoadADSettings(FileA());
  gs::SetADDomainsRebuiltHook(nullptr);
  const std::vector<TADDomain> theirs = LibXML2Table(FileA());
  // The sizes must be right before the loop below, which indexes both tables up to kDomains.
  if (!rebuilt || OurTable().size() != kDomains || theirs.size() != kDomains) {
    std::fprintf(stderr, "tables of %zu and %zu entries\n", OurTable().size(), theirs.size());
    return false;
  }
  int served = 0, phone = 0;
  for (int i = 0; i < kDomains; ++i) {
    if (!Same(OurTable()[i], theirs[i])) {
      std::fprintf(stderr, "entry %d differs\n", i);
      return false;
    }
    // Adds the truth value as 0 or 1. With the even domains registered and carrying the phone
    // block, both counts come to 2,500.
    served += !theirs[i].Domain.empty();
    phone += theirs[i].CiscoSync->Enabled;
  }
  // Opening at the end makes tellg return the file size.
  std::printf("%d domains (%d served, %d with the phone system), %lld bytes\n", kDomains, served, phone,
              static_cast<long long>(std::ifstream(FileA(), std::ios::binary | std::ios::ate).tellg()));
  return true;
}

void BM_OurLoadADSettings(benchmark::State& state) {
  // The copy read last (A, by the comparison) is never read twice in a row,
  // across repetitions too.
  static bool useB = true;
  for (auto _ : state) {
    // A false return means the file was not read into a new table, and the run is marked as an
    // error instead of reporting a time for skipped work.
    if (!gs::LoadADSettings(useB ? FileB() : FileA())) state.SkipWithError("not rebuilt");
    useB = !useB;
  }
  // Counts domains, so the reported rate is domains per second and not files per second.
  state.SetItemsProcessed(state.iterations() * kDomains);
}

// This reader keeps nothing between calls, so it can read the same file each time. Its time
// includes freeing the document and destroying the table.
void BM_LibXML2Table(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LibXML2Table(FileA()));
  state.SetItemsProcessed(state.iterations() * kDomains);
}

}  // namespace

BENCHMARK(BM_OurLoadADSettings)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibXML2Table)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  // The order here matters: the units are initialised before domains are added, and the domains
  // are added before either reader runs, as both check names against them.
  xmlInitParser();
  gs::InitializeUnits();
  // Half the domains are served by this server.
  for (int i = 0; i < kDomains; i += 2) gs::AddDomain(DomainName(i), 1);
  const std::string text = Document();
  // Same text, with stamps 100 seconds apart, so the files differ in their time and not in what
  // the readers get from them.
  WriteFile(FileA(), text, 1700000000);
  WriteFile(FileB(), text, 1700000100);
  // Besides checking, this leaves file A as the last one loaded, which is why the timed loop
  // starts with B.
  if (!SameTables()) return gs::bench::Disagree();
  // The result is held so that the units can be shut down before returning it.
  const int result = gs::bench::RunSelectedBenchmarks(argc, argv);
  gs::FinalizeUnits();
  return result;
}
