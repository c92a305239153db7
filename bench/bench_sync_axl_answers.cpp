// The phone system's AXL answers beside libxml2:
// - a user list of 20,000 users read into user objects (ReadCUCMUsers);
// - a phone list of 20,000 phones read into phone objects (ReadCUCMPhones);
// and libxml2 parsing the same answers, walking the same path to "return"
// and reading the same elements and attribute into the same objects (the
// phone texts through the same setters). Both sides' objects are compared
// once, outside the timed loops.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnitText.h"
#include "bench/BenchMain.h"
#include "sync/CiscoCUCMClient.h"
#include "sync/tests/CiscoAnswers.h"

namespace {

using gs::TCiscoAccount;
using gs::TCiscoList;
using gs::TCiscoPhone;

// Builds one large user answer and one large phone answer in memory, then times two ways of
// turning each into a list of account or phone objects. One way is the project's own reader, the
// other parses a libxml2 tree and copies the wanted elements out of it. Both produce the same list
// types, so SameLists can compare them element by element, and main hands that check to
// RunBenchmarks together with the benchmarks. The answer texts are built on first use and shared
// by the check and the timed loops.
constexpr int kUsers = 20000;
constexpr int kPhones = 20000;

// Odd users carry a filled telephoneNumber, even users an empty one plus a capitalised
// TelephoneNumber, so the fallback between the two is exercised. User 1 gets "+49 30 1" and user 0
// gets "5550". Extensions run from 1000 to 20999, and several elements no reader here copies are
// included as ballast.
const std::string& UserAnswer() {
  static const std::string* const text = [] {
    std::string inner;
    for (int i = 0; i < kUsers; ++i) {
      const std::string n = std::to_string(i);
      inner += "<user uuid=\"{5E0A" + n + "-1C2B-4D3E-8F90-A1B2C3D4E5F6}\"><firstName>First" + n +
               "</firstName><middleName/><lastName>Last" + n + "</lastName><userid>user" + n +
               "</userid><telephoneNumber>" + (i % 2 ? "+49 30 " + n : "") + "</telephoneNumber>" +
               (i % 2 ? "" : "<TelephoneNumber>555" + n + "</TelephoneNumber>") + "<mailid>user" + n +
               "@example.com</mailid><department>Sales</department><manager/><userLocale>English United "
               "States</userLocale><primaryExtension><pattern>" + std::to_string(1000 + i) +
               "</pattern><routePartitionName/></primaryExtension><associatedPc/><enableCti>true</enableCti>"
               "<status>1</status><enableEmcc>false</enableEmcc></user>";
    }
    return new std::string(gs::test::AXLAnswer("listUser", inner));
  }();
  return *text;
}

// Model, protocol and profile vary with i modulo 3, 4 and 2, so the combinations repeat every 12
// phones. Phone 4, for example, is the Advanced model with SCCP and the standard profile. The
// product element is the same for every phone, whatever its model says.
const std::string& PhoneAnswer() {
  static const std::string* const text = [] {
    const char* models[] = {"Third-party SIP Device (Basic)", "Third-party SIP Device (Advanced)", "Cisco 7841"};
    std::string inner;
    for (int i = 0; i < kPhones; ++i) {
      const std::string n = std::to_string(i);
      inner += "<phone uuid=\"{7B1C" + n + "-2D3E-4F50-8A9B-C0D1E2F3A4B5}\"><name>SEP" + n +
               "</name><product>Third-party SIP Device (Basic)</product><model>" + models[i % 3] +
               "</model><class>Phone</class><protocol>" + (i % 4 ? "SIP" : "SCCP") +
               "</protocol><securityProfileName uuid=\"{9}\">" +
               (i % 2 ? "Tarnvek Security Profile" : "Standard Profile") +
               "</securityProfileName><ownerUserName>user" + n + "</ownerUserName><digestUser>user" + n +
               "</digestUser></phone>";
    }
    return new std::string(gs::test::AXLAnswer("listPhone", inner));
  }();
  return *text;
}

// xmlNodeGetContent returns an allocated copy that the caller must free, so the text is copied
// into a std::string first. For an element it joins the text of all descendants, and a null result
// becomes an empty string.
std::string Text(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string s = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return s;
}

// The node type is tested first because text nodes also have a name in libxml2. The name excludes
// any namespace prefix, so elements match whatever prefix the answer uses. Case matters.
bool Named(xmlNodePtr node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && reinterpret_cast<const char*>(node->name) == name;
}

// A null parent gives null, which lets calls be nested without a check at each level.
xmlNodePtr FirstChild(xmlNodePtr parent, std::string_view name) {
  for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next)
    if (Named(c, name)) return c;
  return nullptr;
}

// The answer's "return" node: Envelope, Body, the operation's response.
xmlNodePtr Return(xmlDocPtr doc, const std::string& operation) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root || !Named(root, "Envelope")) return nullptr;
  // For "listUser" the path is Body, listUserResponse, return. If any step is missing, null passes
  // through the remaining calls.
  return FirstChild(FirstChild(FirstChild(root, "Body"), operation + "Response"), "return");
}

// Returns null if the text does not parse or the path to "return" is missing, but an empty list if
// "return" holds no user. The caller owns the list, which owns its accounts.
std::unique_ptr<TCiscoList<TCiscoAccount>> LibXML2Users(const std::string& xml) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!doc) return nullptr;
  std::unique_ptr<TCiscoList<TCiscoAccount>> users;
  if (xmlNodePtr ret = Return(doc, "listUser")) {
    users = std::make_unique<TCiscoList<TCiscoAccount>>();
    for (xmlNodePtr u = ret->children; u; u = u->next) {
      if (!Named(u, "user")) continue;
      auto a = std::make_unique<TCiscoAccount>();
      xmlChar* uuid = xmlGetProp(u, reinterpret_cast<const xmlChar*>("uuid"));
      // A user without the attribute gives an empty text here. The attribute value is an allocated
      // copy, so it is freed only after the id has been taken from it.
      a->ObjectId = gs::DequoteStr(uuid ? reinterpret_cast<const char*>(uuid) : "");
      xmlFree(uuid);
      // The capitalised number is held back until all children are read, so the result does not
      // depend on which of the two elements comes first.
      std::string capitalPhone;
      for (xmlNodePtr c = u->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const std::string_view name = reinterpret_cast<const char*>(c->name);
        if (name == "mailid") a->Email = Text(c);
        else if (name == "userid") a->UserId = Text(c);
        else if (name == "telephoneNumber") a->TelephoneNumber = Text(c);
        else if (name == "TelephoneNumber") capitalPhone = Text(c);
        else if (name == "firstName") a->FirstName = Text(c);
        else if (name == "lastName") a->LastName = Text(c);
        else if (name == "primaryExtension") {
          // Only the pattern child is read, because the text of the whole primaryExtension would
          // also include that of routePartitionName.
          if (xmlNodePtr p = FirstChild(c, "pattern")) a->Extension = Text(p);
        }
      }
      // The capitalised number is used only if the normal one is empty or missing: user 0 ends up
      // with "5550", user 1 keeps "+49 30 1".
      if (a->TelephoneNumber.empty()) a->TelephoneNumber = capitalPhone;
      users->push_back(std::move(a));
    }
  }
  // The tree can go now because the accounts hold their own strings and no node pointers.
  xmlFreeDoc(doc);
  return users;
}

// Follows the same null and empty-list rules as LibXML2Users.
std::unique_ptr<TCiscoList<TCiscoPhone>> LibXML2Phones(const std::string& xml) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!doc) return nullptr;
  std::unique_ptr<TCiscoList<TCiscoPhone>> phones;
  if (xmlNodePtr ret = Return(doc, "listPhone")) {
    phones = std::make_unique<TCiscoList<TCiscoPhone>>();
    for (xmlNodePtr p = ret->children; p; p = p->next) {
      if (!Named(p, "phone")) continue;
      auto phone = std::make_unique<TCiscoPhone>();
      // These three texts are collected first and passed on after the loop, so the setters run in
      // one fixed order whatever the element order. A missing element passes an empty string.
      std::string profile, protocol, model;
      for (xmlNodePtr c = p->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const std::string_view name = reinterpret_cast<const char*>(c->name);
        if (name == "name") phone->Name = Text(c);
        else if (name == "digestUser") phone->DigestUser = Text(c);
        else if (name == "securityProfileName") profile = Text(c);
        else if (name == "protocol") protocol = Text(c);
        else if (name == "model") model = Text(c);
      }
      phone->SetSecurityProfile(profile);
      phone->SetProtocol(protocol);
      phone->SetModel(model);
      phones->push_back(std::move(phone));
    }
  }
  xmlFreeDoc(doc);
  return phones;
}

template <class T>
bool SameLists(const TCiscoList<T>* a, const TCiscoList<T>* b, size_t count) {
  // Both sizes are checked against the expected count, not just against each other, so two equally
  // short or empty lists do not count as a match. The null tests must come first.
  if (!a || !b || a->size() != count || b->size() != count) return false;
  for (size_t i = 0; i < count; ++i)
    if (!(*(*a)[i] == *(*b)[i])) return false;
  return true;
}

bool SameObjects() {
  const auto ourUsers = gs::ReadCUCMUsers(UserAnswer());
  const auto peerUsers = LibXML2Users(UserAnswer());
  const auto ourPhones = gs::ReadCUCMPhones(PhoneAnswer());
  const auto peerPhones = LibXML2Phones(PhoneAnswer());
  if (!SameLists(ourUsers.get(), peerUsers.get(), kUsers) || !SameLists(ourPhones.get(), peerPhones.get(), kPhones))
    return false;
  std::printf("user answer %zu bytes (%d users), phone answer %zu bytes (%d phones)\n", UserAnswer().size(), kUsers,
              PhoneAnswer().size(), kPhones);
  return true;
}

void BM_OurUsers(benchmark::State& state) {
  // The returned list is destroyed within each iteration, so the time includes freeing all the
  // user objects.
  for (auto _ : state) benchmark::DoNotOptimize(gs::ReadCUCMUsers(UserAnswer()));
  state.SetItemsProcessed(state.iterations() * kUsers);
}

void BM_LibXML2Users(benchmark::State& state) {
  // This time covers building the tree, walking it, and freeing both the tree and the objects.
  for (auto _ : state) benchmark::DoNotOptimize(LibXML2Users(UserAnswer()));
  state.SetItemsProcessed(state.iterations() * kUsers);
}

void BM_OurPhones(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gs::ReadCUCMPhones(PhoneAnswer()));
  // Reports a rate in phones per second, so the result can be read independently of the list size.
  state.SetItemsProcessed(state.iterations() * kPhones);
}

void BM_LibXML2Phones(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LibXML2Phones(PhoneAnswer()));
  state.SetItemsProcessed(state.iterations() * kPhones);
}

}  // namespace

BENCHMARK(BM_OurUsers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibXML2Users)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurPhones)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibXML2Phones)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Sets up libxml2's global state before the first parse, so that setup stays out of the timed
  // loops.
  xmlInitParser();
  return gs::bench::RunBenchmarks(argc, argv, SameObjects);
}
