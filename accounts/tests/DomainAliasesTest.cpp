// The reverse alias relations and the addresses an account is reached under.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "accounts/DomainUnit.h"
#include "accounts/tests/DomainTestSupport.h"

namespace gs {
namespace {

// Checks both directions of domain aliasing: which domains lead to a given one, and which
// addresses an account can therefore be reached under. Tests write domain records and subdomain
// rules, then ask the relation cache, which keeps its answer until it is invalidated. The address
// functions instead send a command to the control process and combine its reply with the account's
// own domain and aliases.
class DomainAliasesTest : public test::DomainTest {
protected:
  static std::vector<std::string> Sorted(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    // Empty text gives an empty list, not a list with one empty name. A trailing line break would
    // add an empty item, so a stray separator in an answer fails the comparison.
    while (start <= text.size() && !text.empty()) {
      const size_t end = text.find("\r\n", start);
      items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    std::sort(items.begin(), items.end());
    return items;
  }
  TDomainAliasRelationCache& Cache() { return *DomainAliasRelationCache(); }
};

// a.test and b.test point at c.test directly, d.test through a.test, e.test through d.test by a
// rule, and g.test through b.test. The wildcard rule and f.test, which points at the wildcard, are
// not in the answer.
TEST_F(DomainAliasesTest, SourcesAreFoundThroughChainsEachOnce) {
  Serve({"c.test", "a.test", "b.test", "d.test", "x.test", "y.test"});
  PutDomainConfig("a.test", AliasOf("c.test"));
  PutDomainConfig("b.test", AliasOf("C.TEST"));
  PutDomainConfig("d.test", AliasOf("a.test"));
  // x and y point at each other.
  PutDomainConfig("x.test", AliasOf("y.test"));
  PutDomainConfig("y.test", AliasOf("x.test"));
  PutConfig("subdomains.dat",
            "e.test=d.test\r\n"
            "*.c.test=c.test\r\n"
            "f.test=*.c.test\r\n"
            "g.test=b.test\r\n");
  EXPECT_EQ(Sorted(Cache().GetSourceDomains("c.test")),
            (std::vector<std::string>{"a.test", "b.test", "d.test", "e.test", "g.test"}));
  // In a loop the walk ends once it is back at the start, so the domain asked about appears in its
  // own answer, once and last.
  EXPECT_EQ(Cache().GetSourceDomains("x.test"), "y.test\r\nx.test");
  EXPECT_EQ(Cache().GetSourceDomains("e.test"), "");
  EXPECT_EQ(Cache().GetSourceDomains("nowhere.test"), "");

  // Changes are seen after Invalidate only.
  PutDomainConfig("b.test", TDomainConfig());
  EXPECT_EQ(Sorted(Cache().GetSourceDomains("c.test")).size(), 5u);
  // With b.test a standard domain again, g.test drops out too, since b.test was its only way to
  // c.test.
  Cache().Invalidate();
  EXPECT_EQ(Sorted(Cache().GetSourceDomains("c.test")),
            (std::vector<std::string>{"a.test", "d.test", "e.test"}));
}

// The sources of n0.test are n1.test to n3000.test. The exact count shows that the walk neither
// stops early nor lists a domain twice.
TEST_F(DomainAliasesTest, LongChainsEnd) {
  // Each domain an alias of the one before: the answer holds them all.
  constexpr int kChain = 3000;
  std::string rules;
  for (int i = 1; i <= kChain; ++i)
    rules += "n" + std::to_string(i) + ".test=n" + std::to_string(i - 1) + ".test\r\n";
  PutConfig("subdomains.dat", rules);
  EXPECT_EQ(Sorted(Cache().GetSourceDomains("n0.test")).size(), static_cast<size_t>(kChain));
}

TEST_F(DomainAliasesTest, AccountAddressesCoverEveryDomainThatLeadsToTheAccount) {
  calls.ControlAnswers = true;
  // Blank lines and surrounding spaces in the reply are dropped, and the domain asked about is
  // added at the end.
  calls.ControlReply = "alias.test\r\n\r\n  other.test \r\n";
  std::vector<std::string> domains;
  TDomainAliasRelationCache::GetAllDomainAliases("main.test", domains);
  EXPECT_EQ(domains, (std::vector<std::string>{"alias.test", "other.test", "main.test"}));
  EXPECT_EQ(calls.Commands, std::vector<std::string>{"domainaliasrelation main.test"});
  EXPECT_EQ(TDomainAliasRelationCache::GetAllDomainAliases("main.test"), "alias.test;other.test;main.test");

  calls.ControlReply = "alias.test";
  // Two aliases times two domains make four addresses. Here the account's own domain comes first,
  // unlike in the domain list above, and the empty piece after the last semicolon yields no
  // address.
  EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases("john; j.doe;", "main.test"),
            "john@main.test;j.doe@main.test;john@alias.test;j.doe@alias.test");
  EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases("", "main.test"), "");

  // Without an answer the account's own domain remains.
  calls.ControlAnswers = false;
  EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases("john", "main.test"), "john@main.test");

  Serve({"first.test", "main.test"});
  TUserSetting user;
  user.Set(TUserSetting::Alias, "anna;a.b");
  // The index counts from one, so 2 is main.test. The control process still gives no answer, so
  // only that domain is used.
  user.Set(TUserSetting::TrueDomainIndex, 2);
  EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases(user), "anna@main.test;a.b@main.test");
}

}  // namespace
}  // namespace gs
