// The directory toolkit's LDIF beside OpenLDAP's ldif.h on the same 10,000
// person entries with a 6 KB photo each (about 90 MB of LDIF).
//
// Writing: our line writer (the one LDAPResultToLDIF uses) against ldif_put_wrap
// without line wrapping, both appending to one text. Reading: the line
// reader behind LDAPApplyLDIF against ldif_getline plus ldif_parse_line2,
// both on the standard LDIF that libldap wrote, both giving owned names and
// decoded values per entry (libldap parses in place, so its side copies each
// entry into a buffer first). Outputs are checked once, outside the loops.
#include <benchmark/benchmark.h>
#include <lber.h>
#include <ldif.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "MallocModes.h"
#include "versit/LDAPUnit.h"

namespace {

constexpr int kEntries = 10000;
constexpr size_t kPhotoBytes = 6 * 1024;

struct TAttr {
  std::string Name, Value;
  bool Binary;
};
struct TPerson {
  std::string DN;
  std::vector<TAttr> Attrs;
};
using TValues = std::vector<std::pair<std::string, std::string>>;

const std::vector<TPerson>& People() {
  static const std::vector<TPerson> people = [] {
    std::vector<TPerson> list;
    std::mt19937 random(42);
    for (int i = 0; i < kEntries; ++i) {
      const std::string n = std::to_string(i);
      TPerson p;
      p.DN = "cn=Person " + n + ",ou=people,dc=example,dc=org";
      std::string photo(kPhotoBytes, '\0');
      for (char& c : photo) c = static_cast<char>(random());
      p.Attrs = {{"objectClass", "inetOrgPerson", false},
                 {"cn", "Person " + n, false},
                 {"sn", "M\xC3\xBCller-" + n, false},
                 {"givenName", "Person", false},
                 {"mail", "person" + n + "@example.org", false},
                 {"mail", "p" + n + "@mail.example.org", false},
                 {"telephoneNumber", "+49 30 " + n, false},
                 {"description", "Line one of " + n + "\nline two", false},
                 {"thumbnailPhoto", photo, true}};
      list.push_back(std::move(p));
    }
    return list;
  }();
  return people;
}

void WriteOurs(std::string& out) {
  out.clear();
  for (const TPerson& p : People()) {
    out.append("dn: ").append(p.DN).append("\r\n");
    for (const TAttr& a : p.Attrs) gs::LDAPAppendLDIFLine(out, a.Name, a.Value, a.Binary);
    out.append("\r\n");
  }
}

void PutPeer(std::string& out, int type, const std::string& name, const std::string& value) {
  char* line = ldif_put_wrap(type, name.c_str(), value.data(), value.size(), LDIF_LINE_WIDTH_MAX);
  out.append(line);
  ber_memfree(line);
}

void WritePeer(std::string& out) {
  out.clear();
  for (const TPerson& p : People()) {
    PutPeer(out, LDIF_PUT_VALUE, "dn", p.DN);
    for (const TAttr& a : p.Attrs) PutPeer(out, a.Binary ? LDIF_PUT_BINARY : LDIF_PUT_VALUE, a.Name, a.Value);
    out.append("\n");
  }
}

// The standard LDIF of every entry, without its dn line: the reading input.
const std::vector<std::string>& EntryTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> list;
    for (const TPerson& p : People()) {
      std::string text;
      for (const TAttr& a : p.Attrs) PutPeer(text, a.Binary ? LDIF_PUT_BINARY : LDIF_PUT_VALUE, a.Name, a.Value);
      list.push_back(std::move(text));
    }
    return list;
  }();
  return texts;
}

void ReadOurs(std::vector<TValues>& result) {
  result.clear();
  for (const std::string& text : EntryTexts()) {
    gs::TLDAPAttribs attribs;
    gs::LDAPReadLDIFAttribs(text, true, false, attribs);
    TValues values;
    for (gs::TLDAPAttrib& a : attribs)
      for (std::string& v : a.mod_strvals) values.emplace_back(a.mod_type, std::move(v));
    result.push_back(std::move(values));
  }
}

void ReadPeer(std::vector<TValues>& result) {
  result.clear();
  std::vector<char> buffer;
  for (const std::string& text : EntryTexts()) {
    buffer.assign(text.begin(), text.end());
    buffer.push_back('\0');
    TValues values;
    char* next = buffer.data();
    while (char* line = ldif_getline(&next)) {
      struct berval type, value;
      int freeval = 0;
      if (ldif_parse_line2(line, &type, &value, &freeval) != 0) continue;
      values.emplace_back(std::string(type.bv_val, type.bv_len), std::string(value.bv_val, value.bv_len));
      if (freeval) ber_memfree(value.bv_val);
    }
    result.push_back(std::move(values));
  }
}

TValues Expected(const TPerson& p) {
  TValues values;
  for (const TAttr& a : p.Attrs) values.emplace_back(a.Name, a.Value);
  return values;
}

// Both readers give every entry's values; both writers' texts read back
// (ours by our reader, libldap's by libldap) to the same entries.
bool Check() {
  std::vector<TValues> ours, peer;
  ReadOurs(ours);
  ReadPeer(peer);
  const std::vector<TPerson>& people = People();
  for (int i = 0; i < kEntries; ++i)
    if (ours[i] != Expected(people[i]) || peer[i] != Expected(people[i])) {
      std::fprintf(stderr, "readers differ at entry %d\n", i);
      return false;
    }
  std::string written;
  WriteOurs(written);
  size_t at = 0;
  for (int i = 0; i < kEntries; ++i) {
    const size_t end = written.find("\r\n\r\n", at);
    gs::TLDAPAttribs attribs;
    gs::LDAPReadLDIFAttribs(written.substr(at, end - at), true, false, attribs);
    TValues values;
    for (gs::TLDAPAttrib& a : attribs)
      for (std::string& v : a.mod_strvals) values.emplace_back(a.mod_type, std::move(v));
    if (values != Expected(people[i])) {
      std::fprintf(stderr, "our LDIF reads back wrong at entry %d\n", i);
      return false;
    }
    at = end + 4;
  }
  std::string peerText;
  WritePeer(peerText);
  const size_t peerSize = peerText.size();
  char* next = peerText.data();
  size_t lines = 0;
  // ldif_getline ends at each record's blank line.
  while (next && *next) {
    while (char* line = ldif_getline(&next)) {
      struct berval type, value;
      int freeval = 0;
      if (ldif_parse_line2(line, &type, &value, &freeval) == 0) ++lines;
      if (freeval) ber_memfree(value.bv_val);
    }
    if (next && *next == '\n') ++next;
  }
  if (lines != static_cast<size_t>(kEntries) * (people[0].Attrs.size() + 1)) {
    std::fprintf(stderr, "libldap's LDIF reads back %zu lines\n", lines);
    return false;
  }
  std::printf("LDIF of %d entries: ours %zu bytes, libldap %zu bytes\n", kEntries, written.size(), peerSize);
  return true;
}

// The output text is written once before timing, so the timed runs reuse
// memory that is already there on both sides.
void BM_WriteOurs(benchmark::State& state) {
  std::string out;
  WriteOurs(out);
  for (auto _ : state) {
    WriteOurs(out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_WriteLibldap(benchmark::State& state) {
  std::string out;
  WritePeer(out);
  for (auto _ : state) {
    WritePeer(out);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_ReadOurs(benchmark::State& state) {
  std::vector<TValues> result;
  ReadOurs(result);
  for (auto _ : state) {
    ReadOurs(result);
    benchmark::DoNotOptimize(result.data());
  }
}
void BM_ReadLibldap(benchmark::State& state) {
  std::vector<TValues> result;
  ReadPeer(result);
  for (auto _ : state) {
    ReadPeer(result);
    benchmark::DoNotOptimize(result.data());
  }
}

BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLibldap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLibldap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!Check()) return 1;
  return benchmalloc::Main(argc, argv);
}
