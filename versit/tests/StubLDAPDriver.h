// A directory's search results without a server: a driver whose walk over
// a result (entries, their DNs, attribute names and values) reads entries
// held in memory. Everything else is the libldap driver's and goes unused.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "versit/LDAPDriver.h"

namespace gs::test {

struct TStubLDAPEntry {
  std::string DN;
  std::vector<std::pair<std::string, std::vector<std::string>>> Attributes;
};

class TStubLDAPDriver : public TOpenLDAPDriver {
public:
  explicit TStubLDAPDriver(std::vector<TStubLDAPEntry> Entries = {}) : FEntries(std::move(Entries)) {}

  std::vector<TStubLDAPEntry> FEntries;

  // The handle of the whole result; the entries' handles are their numbers
  // from 1 (never dereferenced).
  PLDAPMessage Result() const { return Handle(0); }

  PLDAPMessage ldap_first_entry(PLDAP, PLDAPMessage res) override {
    return res && !FEntries.empty() ? Handle(1) : nullptr;
  }
  PLDAPMessage ldap_next_entry(PLDAP, PLDAPMessage e) override {
    const size_t next = Number(e) + 1;
    return next <= FEntries.size() ? Handle(next) : nullptr;
  }
  std::string ldap_get_dn(PLDAP, PLDAPMessage e) override { return Entry(e).DN; }
  // The walk's position lives in the BER handle, freed by ber_free.
  std::string ldap_first_attribute(PLDAP, PLDAPMessage e, PBerElement& ber) override {
    auto* at = new size_t(0);
    ber = reinterpret_cast<PBerElement>(at);
    return NameAt(e, *at);
  }
  std::string ldap_next_attribute(PLDAP, PLDAPMessage e, PBerElement ber) override {
    return NameAt(e, ++*reinterpret_cast<size_t*>(ber));
  }
  void ber_free(PBerElement ber, int32_t) override { delete reinterpret_cast<size_t*>(ber); }
  TAnsiStringArray ldap_get_values(PLDAP, PLDAPMessage e, const std::string& attr) override {
    const auto* values = Values(e, attr);
    return values ? *values : TAnsiStringArray();
  }
  PBerValArray ldap_get_values_len(PLDAP, PLDAPMessage e, const std::string& attr) override {
    const auto* values = Values(e, attr);
    if (!values) return nullptr;
    auto* list = new PBerVal[values->size() + 1];
    for (size_t i = 0; i < values->size(); ++i)
      list[i] = new BerVal{(*values)[i].size(), const_cast<char*>((*values)[i].data())};
    list[values->size()] = nullptr;
    return list;
  }
  int32_t ldap_value_free_len(PBerValArray list) override {
    for (PBerValArray v = list; v && *v; ++v) delete *v;
    delete[] list;
    return 0;
  }

private:
  static PLDAPMessage Handle(size_t n) { return reinterpret_cast<PLDAPMessage>(static_cast<uintptr_t>(n + 1)); }
  static size_t Number(PLDAPMessage e) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(e)) - 1; }
  const TStubLDAPEntry& Entry(PLDAPMessage e) const { return FEntries.at(Number(e) - 1); }
  std::string NameAt(PLDAPMessage e, size_t at) const {
    const auto& attributes = Entry(e).Attributes;
    return at < attributes.size() ? attributes[at].first : std::string();
  }
  const std::vector<std::string>* Values(PLDAPMessage e, const std::string& attr) const {
    for (const auto& [name, values] : Entry(e).Attributes)
      if (name == attr) return &values;
    return nullptr;
  }
};

}  // namespace gs::test
