// The DNS client against a scripted responder and crafted messages: query
// bytes, decoding limits, TCP fall-back, retries, server rotation, the
// cache and the hosts table.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/DNSQueryUnit.h"
#include "net/tests/ScriptedDNS.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using test::ARecord;
using test::DNSReply;
using test::QueryName;
using test::TScriptedDNS;

constexpr uint16_t kOk = 0x8180;  // response, RD, RA, NOERROR

using test::Bytes;

// Points a query at the given servers with short waits.
void UseServers(TDNSQueryProperties& props, std::initializer_list<std::string> servers, int32_t retry = 1) {
  props.ServerCount = 0;
  for (const std::string& s : servers) props.Server[static_cast<size_t>(props.ServerCount++)] = s;
  props.Retry = retry;
  props.Timeout = 2;
}

class DNSQuery : public ::testing::Test {
protected:
  void SetUp() override { ResetDNSFailures(); }
  void TearDown() override {
    DNSDefaultProperties = nullptr;
    DNSHostsFile = "/etc/hosts";
  }
  // Cached lookups through Server, with a hosts table of its own (empty
  // unless written).
  void CacheThrough(TDNSQueryProperties& props, const TScriptedDNS& Server) {
    DNSHostsFile = FHosts.c_str();
    props.CacheObject = std::make_unique<TDNSQueryCacheObject>();
    props.UseCache = true;
    UseServers(props, {Server.Address()});
  }

  test::TempDir FDir;
  const std::string FHosts = FDir / "hosts";
};

TEST_F(DNSQuery, QueryMessageBytes) {
  TDnsQuery q;
  q.InitDNSLookup("mail.example.org", kDNSTypeMX);
  const std::string& m = q.QueryBuf();
  ASSERT_EQ(m.size(), 12u + 18u + 4u);
  EXPECT_EQ(uint16_t(uint8_t(m[0]) << 8 | uint8_t(m[1])), q.RequestID());
  EXPECT_NE(q.RequestID(), 65535);
  EXPECT_EQ(m.substr(2, 10), Bytes({1, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.substr(12), std::string("\4mail\7example\3org", 17) + Bytes({0, 0, 15, 0, 1}));
  EXPECT_EQ(TDnsQuery::GetResponseId(std::string(10, '\xff')), 0);
  EXPECT_EQ(TDnsQuery::GetResponseId(m), 0);  // QR bit clear
  EXPECT_EQ(DNSTypeName(28), "AAAA");
  EXPECT_EQ(DNSTypeName(99), "");
}

TEST_F(DNSQuery, DecodingKeepsLimitsAndFollowsPointers) {
  TDnsQuery q;
  q.InitDNSLookup("many.example", kDNSTypeA);
  std::vector<std::string> answers;
  for (int i = 0; i < 60; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i + 1);
    // Owner name as a pointer to the question (offset 12).
    answers.push_back(Bytes({0xC0, 12}) + ARecord("x", ip.c_str()).substr(3));
  }
  for (int i = 0; i < 12; ++i)
    answers.push_back(TDnsQuery().BuildAnswer("many.example", kDNSTypeTXT, 1, 60, "\3abc\2de"));
  ASSERT_TRUE(q.ProcessResponse(false, DNSReply(q.QueryBuf(), kOk, answers)));
  EXPECT_EQ(q.ResponseANCount(), 72);
  EXPECT_EQ(q.ARecordCount(), 51);
  EXPECT_EQ(q.GetAddress(50), inet_addr("192.0.2.51"));
  EXPECT_EQ(q.GetAddress(51), 0u);
  EXPECT_EQ(q.GetAnswerName(0), "many.example");
  EXPECT_EQ(q.GetAnswerTag(55), -1);
  EXPECT_EQ(q.PTRRecordCount(), 11);
  EXPECT_EQ(q.GetHostname(0), "abcde");
  EXPECT_EQ(q.GetHostname(11), "");
  EXPECT_EQ(q.GetAnswerTag(71), -1);

  // Another id fails unless ignored.
  EXPECT_FALSE(q.ProcessResponse(false, DNSReply(q.QueryBuf(), kOk, {}, 1)));
  EXPECT_TRUE(q.ProcessResponse(true, DNSReply(q.QueryBuf(), kOk, {}, 1)));
}

TEST_F(DNSQuery, MalformedRepliesFailCleanly) {
  TDnsQuery q;
  q.InitDNSLookup("bad.example", kDNSTypeA);
  const std::string& query = q.QueryBuf();
  const std::string good = ARecord("bad.example", "192.0.2.1");
  const std::string pointerRecord = ARecord("x", "192.0.2.1").substr(3);
  const std::string cases[] = {
      DNSReply(query, kOk, {good}).substr(0, 40),                         // record cut short
      DNSReply(query, kOk, {Bytes({0xC0, 29}) + pointerRecord}),           // pointer to itself
      DNSReply(query, kOk, {Bytes({0xC0, 200}) + pointerRecord}),          // pointer past the end
      DNSReply(query, kOk, {Bytes({0xC0, 31}) + pointerRecord}),           // pointer forward
      DNSReply(query, kOk, {Bytes({1, 'a', 0xC0, 29}) + pointerRecord}),  // loop through a label
      DNSReply(query, kOk, {good}).substr(0, 11),                          // header only in part
      DNSReply(query, kOk, {}).replace(6, 2, Bytes({0xFF, 0xFF})),         // forged answer count
      DNSReply(query, 0x0100, {good}),                                    // not a response
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(q.ProcessResponse(false, cases[i])) << i;

  std::string name;
  const std::string loop = Bytes({3, 'a', 'b', 'c', 0xC0, 0});
  EXPECT_THROW(TDnsQuery::ExtractName(loop, 4, name, false, false), EDNSDecodeError);
  const std::string fine = Bytes({3, 'a', 'b', 'c', 0, 0xC0, 0});
  EXPECT_EQ(TDnsQuery::ExtractName(fine, 5, name, false, false), 7u);
  EXPECT_EQ(name, "abc");
}

TEST_F(DNSQuery, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  TScriptedDNS dns([](const std::string& q, bool tcp) {
    if (!tcp) return DNSReply(q, kOk | 0x0200, {ARecord(QueryName(q), "192.0.2.99")});
    std::vector<std::string> answers;
    const std::string big(200, 'x');
    for (int i = 0; i < 60; ++i) answers.push_back(ARecord(QueryName(q), ("198.51.100." + std::to_string(i)).c_str()));
    for (int i = 0; i < 8; ++i)
      answers.push_back(TDnsQuery().BuildAnswer(QueryName(q), kDNSTypeTXT, 1, 60, char(200) + big.substr(0, 200)));
    return DNSReply(q, kOk, answers);
  });
  TDnsQuery q;
  q.SetServer(dns.Address());
  ASSERT_TRUE(q.ALookup("big.example"));
  EXPECT_EQ(dns.UdpQueries, 1);
  EXPECT_EQ(dns.TcpQueries, 1);
  EXPECT_GT(q.ResponseBuf().size(), 1500u);  // arrived in many pieces
  EXPECT_EQ(q.ResponseANCount(), 68);
  EXPECT_EQ(q.GetAddress(0), inet_addr("198.51.100.0"));
  EXPECT_EQ(q.SocketType(), stUDP);
}

TEST_F(DNSQuery, WrongIdIsIgnoredAndForgedSenderDropped) {
  // Shared with the server's thread.
  std::atomic<int> n{0};
  std::atomic<TScriptedDNS*> self{nullptr};
  TScriptedDNS dns([&](const std::string& q, bool) {
    if (n++ == 0) return DNSReply(q, kOk, {ARecord(QueryName(q), "192.0.2.66")}, 1);
    if (QueryName(q) == "other.example") {
      // The right id for another question.
      std::string wrong = DNSReply(q, kOk, {ARecord("x", "192.0.2.67")});
      wrong.replace(12, 15, TDnsQuery::EncodeName("othe0.example"));
      return wrong;
    }
    if (QueryName(q) == "ID.Example") {
      std::string lower = DNSReply(q, kOk, {ARecord("x", "192.0.2.68")});
      lower.replace(12, 12, TDnsQuery::EncodeName("id.example"));
      return lower;
    }
    // A correct-looking answer from another port arrives first; the
    // connected socket never sees it.
    self.load()->SendFromElsewhere(DNSReply(q, kOk, {ARecord(QueryName(q), "203.0.113.6")}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return DNSReply(q, kOk, {ARecord(QueryName(q), "192.0.2.1")});
  });
  self = &dns;
  TDnsQuery once;
  once.SetServer(dns.Address());
  EXPECT_FALSE(once.ALookup("id.example"));

  n = 0;
  TDnsQuery q;
  q.SetServer(dns.Address());
  q.SetRetryCount(2);
  ASSERT_TRUE(q.ALookup("id.example"));
  EXPECT_EQ(q.GetAddress(0), inet_addr("192.0.2.1"));
  EXPECT_FALSE(q.ALookup("other.example"));
  // Letter case of the echoed name does not matter.
  ASSERT_TRUE(q.ALookup("ID.Example"));
  EXPECT_EQ(q.QuestionName(), "id.example");
}

TEST_F(DNSQuery, ServerFailureAndEmptyAnswersMoveToTheNextServer) {
  TScriptedDNS failing([](const std::string& q, bool) { return DNSReply(q, 0x8182, {}); });
  TScriptedDNS empty([](const std::string& q, bool) { return DNSReply(q, kOk, {}); });
  TScriptedDNS good([](const std::string& q, bool) { return DNSReply(q, kOk, {ARecord(QueryName(q), "192.0.2.5")}); });

  TDNSQueryProperties props;
  UseServers(props, {failing.Address(), empty.Address(), good.Address()});
  TDnsQuery q;
  q.Properties = &props;
  ASSERT_TRUE(q.ALookup("rotate.example"));
  EXPECT_EQ(q.GetAddress(0), inet_addr("192.0.2.5"));
  EXPECT_EQ(props.Last, 2);
  EXPECT_EQ(failing.UdpQueries + empty.UdpQueries + good.UdpQueries, 3);
  // The server that answered is asked first next time.
  ASSERT_TRUE(q.ALookup("rotate.example"));
  EXPECT_EQ(good.UdpQueries, 2);
  EXPECT_EQ(failing.UdpQueries, 1);

  // An empty NOERROR answer is a success for MX; only SERVFAIL moves on.
  props.Last = 0;
  UseServers(props, {failing.Address(), empty.Address()});
  ASSERT_TRUE(q.MXLookup("rotate.example"));
  EXPECT_EQ(q.ResponseANCount(), 0);
  EXPECT_EQ(props.Last, 1);

  // Every server failing leaves the last response in place.
  UseServers(props, {failing.Address()});
  EXPECT_FALSE(q.ALookup("rotate.example"));
  EXPECT_EQ(q.ResponseCode(), 2);
}

TEST_F(DNSQuery, ResolveHostIPv4NeedsAnARecord) {
  TScriptedDNS dns([](const std::string& q, bool) {
    const std::string name = QueryName(q);
    if (name == "alias.example")  // only a CNAME, no address
      return DNSReply(q, kOk, {TDnsQuery().BuildAnswer(name, kDNSTypeCNAME, 1, 60, TDnsQuery::EncodeName("x.example"))});
    return DNSReply(q, kOk, {ARecord(name, "192.0.2.44")});
  });
  TDNSQueryProperties props;
  UseServers(props, {dns.Address()});
  DNSDefaultProperties = &props;
  EXPECT_EQ(ResolveHostIPv4("host.example"), "192.0.2.44");
  EXPECT_EQ(ResolveHostIPv4("alias.example"), "");
  EXPECT_TRUE(MatchIPList("host.example", "192.0.2.0/24"));
  EXPECT_EQ(HostToInAddr("host.example", false), inet_addr("192.0.2.44"));
}

// Keys lower ASCII capitals only, a word at a time with a byte-wise tail:
// every length around the word size, the letters' neighbours ('@', '[',
// '`', '{') and bytes above 0x7F, against a plain loop.
TEST_F(DNSQuery, CacheKeysLowerOnlyASCIICapitals) {
  const std::string alphabet = std::string("@AZ[`az{09.-\x80\xC1\xDA\xFF") + "MiXeD.Example.ORG";
  for (size_t length = 0; length <= 26; ++length)
    for (size_t start = 0; start + length <= alphabet.size(); start += 3) {
      const std::string name = alphabet.substr(start, length);
      std::string expected = "15;" + name;
      for (char& c : expected)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      EXPECT_EQ(TDNSCleverCache::GetKey(kDNSTypeMX, name), expected) << length << ' ' << start;
    }
  const std::pair<int32_t, const char*> types[] = {{0, "0;a"},        {1, "1;a"},       {9, "9;a"},
                                                   {10, "10;a"},      {99, "99;a"},     {100, "100;a"},
                                                   {65535, "65535;a"}, {-5, "-5;a"}};
  for (const auto& [type, key] : types) EXPECT_EQ(TDNSCleverCache::GetKey(type, "A"), key);
  EXPECT_EQ(TDNSCleverCache::GetKey(kDNSTypeA, "Host.Bench"), "1;host.bench");
}

TEST_F(DNSQuery, CacheSharesLetterCaseAndAgesTTLs) {
  TScriptedDNS dns([](const std::string& q, bool) { return DNSReply(q, kOk, {ARecord(QueryName(q), "192.0.2.7", 300)}); });
  TDNSQueryProperties props;
  CacheThrough(props, dns);
  TDNSQueryCache a(nullptr, false), b(nullptr, false);
  a.Properties = b.Properties = &props;
  ASSERT_TRUE(a.ALookup("Cached.Example"));
  ASSERT_TRUE(b.ALookup("cached.example"));
  EXPECT_EQ(dns.UdpQueries, 1);
  EXPECT_EQ(b.GetAddress(0), inet_addr("192.0.2.7"));

  std::unique_ptr<TDNSQueryCacheItem> item = props.CacheObject->Cache().GetItem(kDNSTypeA, "CACHED.example");
  ASSERT_TRUE(item);
  EXPECT_NEAR(item->TTL * 86400, 300, 1e-6);
  b.RestoreCacheItem(*item, item->TimeStamp + 100 / 86400.0);
  EXPECT_EQ(b.GetAnswerTTL(0), 200);
  b.RestoreCacheItem(*item, item->TimeStamp + 400 / 86400.0);
  EXPECT_EQ(b.GetAnswerTTL(0), 0);

  // A lookup that never reached a server is cached as a failure, not with
  // the answer the query still holds from another name.
  props.ServerCount = 0;
  b.SetServer("");
  EXPECT_FALSE(b.ALookup("unreached.example"));
  EXPECT_EQ(b.GetAddress(0), inet_addr("192.0.2.7"));
  EXPECT_TRUE(b.ALookup("unreached.example"));  // the cached failure
  EXPECT_EQ(b.ResponseANCount(), 0);
  EXPECT_EQ(b.ARecordCount(), 0);
}

// The first hit decodes the stored message and leaves the decoded form with
// the item; later hits read it there. Both must leave a query exactly as
// decoding would, whatever it held before, with TTLs aged from the stored
// ones.
TEST_F(DNSQuery, CacheHitsShareTheDecodedAnswerOfTheFirstHit) {
  TScriptedDNS dns([](const std::string& q, bool) {
    const std::string name = QueryName(q);
    if (name == "other.example") return DNSReply(q, kOk, {ARecord(name, "192.0.2.1", 60)});
    return DNSReply(q, kOk,
                    {TDnsQuery().BuildAnswer(name, kDNSTypeCNAME, 1, 120, TDnsQuery::EncodeName("real.example")),
                     ARecord("real.example", "192.0.2.21", 300), ARecord("real.example", "192.0.2.22", 300)});
  });
  TDNSQueryProperties props;
  CacheThrough(props, dns);
  TDNSQueryCache network(nullptr, false), first(nullptr, false), later(nullptr, false);
  network.Properties = first.Properties = later.Properties = &props;
  ASSERT_TRUE(network.ALookup("multi.example"));
  ASSERT_TRUE(later.ALookup("other.example"));  // holds another answer before its hit
  TDNSCleverCache& cache = props.CacheObject->Cache();
  EXPECT_FALSE(cache.GetItem(kDNSTypeA, "multi.example")->Decoded);
  ASSERT_TRUE(first.ALookup("multi.example"));
  ASSERT_TRUE(cache.GetItem(kDNSTypeA, "multi.example")->Decoded);
  ASSERT_TRUE(later.ALookup("MULTI.example"));
  EXPECT_EQ(dns.UdpQueries, 2);
  for (const TDnsQuery* q : {&network, &first, &later}) {
    EXPECT_EQ(q->ResponseANCount(), 3);
    EXPECT_EQ(q->ARecordCount(), 2);
    EXPECT_EQ(q->QuestionName(), "multi.example");
    EXPECT_EQ(q->ResponseBuf(), network.ResponseBuf());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(q->GetAnswerName(i), network.GetAnswerName(i));
      EXPECT_EQ(q->GetAnswerType(i), network.GetAnswerType(i));
      EXPECT_EQ(q->GetAnswerTag(i), network.GetAnswerTag(i));
      EXPECT_EQ(q->GetAnswerTTL(i), network.GetAnswerTTL(i));
    }
    EXPECT_EQ(q->GetAddress(0), inet_addr("192.0.2.21"));
    EXPECT_EQ(q->GetAddress(1), inet_addr("192.0.2.22"));
    EXPECT_EQ(q->GetAddress(2), 0u);
  }

  // An answer stored 100 seconds ago (its decoded form kept): TTLs aged.
  std::unique_ptr<TDNSQueryCacheItem> older = cache.GetItem(kDNSTypeA, "multi.example");
  older->TimeStamp -= 100 / 86400.0;
  cache.SetItem(std::move(older));
  ASSERT_TRUE(later.ALookup("multi.example"));
  EXPECT_EQ(later.GetAnswerTTL(0), 20);
  EXPECT_EQ(later.GetAnswerTTL(1), 200);

  // A decoded form is kept only with the message it came from.
  const TDNSDecodedResponse decoded;
  auto fresh = std::make_unique<TDNSQueryCacheItem>();
  fresh->Query = "fresh.example";
  fresh->QueryType = kDNSTypeA;
  fresh->TimeStamp = 1e9;
  fresh->TTL = 1;
  fresh->Response = "new";
  cache.SetItem(std::move(fresh));
  cache.KeepDecoded(kDNSTypeA, "fresh.example", "old", decoded);
  EXPECT_FALSE(cache.GetItem(kDNSTypeA, "fresh.example")->Decoded);
  cache.KeepDecoded(kDNSTypeA, "fresh.example", "new", decoded);
  EXPECT_TRUE(cache.GetItem(kDNSTypeA, "fresh.example")->Decoded);
}

// Everything a caller can read of a query's answer, one field a line.
std::string AnswerSeen(const TDnsQuery& q) {
  std::string out = q.ResponseBuf() + '\n';
  for (int32_t v : {q.ResponseID(), q.ResponseCode(), q.ResponseOpCode(), int32_t(q.ResponseAuthoritative()),
                    int32_t(q.ResponseTruncation()), int32_t(q.ResponseRecursionAvailable()), q.ResponseQDCount(),
                    q.ResponseANCount(), q.ResponseNSCount(), q.ResponseARCount(), q.QuestionType(),
                    q.QuestionClass(), q.MXRecordCount(), q.ARecordCount(), q.PTRRecordCount(), q.AAAARecordCount()})
    out += std::to_string(v) + '\n';
  out += q.QuestionName() + '\n';
  for (int32_t i = -1; i <= 4; ++i) {
    out += q.GetAnswerName(i) + ' ' + std::to_string(q.GetAnswerType(i)) + ' ' + std::to_string(q.GetAnswerClass(i)) +
           ' ' + std::to_string(q.GetAnswerTTL(i)) + ' ' + std::to_string(q.GetAnswerTag(i)) + ' ' +
           std::to_string(q.GetMXPreference(i)) + ' ' + q.GetMXExchange(i) + ' ' + std::to_string(q.GetAddress(i)) +
           ' ' + IPv6AddressToStr(q.GetIPv6Address(i)) + ' ' + q.GetHostname(i) + '\n';
  }
  return out;
}

// Tells whether a query reads the message and answer kept with a cache item.
class TPeekQuery : public TDNSQueryCache {
public:
  TPeekQuery() : TDNSQueryCache(nullptr, false) {}
  bool ReadsKept() const { return FShared && FBuf == &FShared->Message && FView == &FShared->Answer; }
};

// A query reading the cache's kept message and answer in place must look,
// and go on looking after each way of changing what it holds, exactly
// like a query that decoded the message itself.
TEST_F(DNSQuery, AKeptCachedAnswerReadsLikeTheQuerysOwn) {
  TScriptedDNS dns([](const std::string& q, bool) {
    const std::string name = QueryName(q);
    if (name == "other.example") return DNSReply(q, kOk, {ARecord(name, "192.0.2.39", 30)});
    return DNSReply(q, kOk,
                    {TDnsQuery().BuildAnswer(name, kDNSTypeMX, 1, 120, Bytes({0, 5}) + TDnsQuery::EncodeName("mx.example")),
                     ARecord(name, "192.0.2.31", 300), ARecord(name, "192.0.2.32", 50)});
  });
  TDNSQueryProperties props;
  CacheThrough(props, dns);
  TDNSQueryCache network(nullptr, false), own(nullptr, false);
  TPeekQuery kept;
  network.Properties = own.Properties = kept.Properties = &props;
  ASSERT_TRUE(network.ALookup("other.example"));
  ASSERT_TRUE(network.ALookup("mixed.example"));
  TDNSCleverCache& cache = props.CacheObject->Cache();

  // Stored 100 seconds ago: the first hit decodes and ages its own copy,
  // later ones read the kept one.
  std::unique_ptr<TDNSQueryCacheItem> item = cache.GetItem(kDNSTypeA, "mixed.example");
  item->TimeStamp -= 100 / 86400.0;
  cache.SetItem(item->Duplicate());
  ASSERT_TRUE(own.ALookup("mixed.example"));
  ASSERT_TRUE(cache.GetItem(kDNSTypeA, "mixed.example")->Decoded);
  const double aged = item->TimeStamp + 100 / 86400.0;

  TDNSQueryCacheItem notResponse, failure;
  notResponse.Response = std::string(12, '\0');
  const std::function<void(TDNSQueryCache&)> changes[] = {
      [](TDNSQueryCache&) {},
      // A message that is no response leaves the answer as it was (TTLs
      // still aged); a cached failure clears the records, not the header.
      [&](TDNSQueryCache& q) { q.RestoreCacheItem(notResponse, 0); },
      [&](TDNSQueryCache& q) { q.RestoreCacheItem(failure, 0); },
      [](TDNSQueryCache& q) { q.ClearData(); },
      // After this one the query's own buffer holds another message.
      [](TDNSQueryCache& q) { q.SetResponseBuf("x"); },
      [](TDNSQueryCache& q) { q.ProcessResponse(true, std::string()); },
      [](TDNSQueryCache& q) { q.ProcessResponse(true, q.ResponseBuf()); },
      // A hit on an item without a kept answer: its message is copied in.
      [&](TDNSQueryCache& q) {
        std::unique_ptr<TDNSQueryCacheItem> other = cache.GetItem(kDNSTypeA, "other.example");
        other->Decoded.reset();
        cache.SetItem(std::move(other));
        EXPECT_TRUE(q.ALookup("other.example"));
      },
      // The cache lets go of the item the query reads.
      [&](TDNSQueryCache&) {
        cache.Clear();
        cache.SetItem(item->Duplicate());
      },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    ASSERT_TRUE(kept.ALookup("mixed.example"));
    ASSERT_TRUE(kept.ReadsKept());
    own.RestoreCacheItem(*item, aged);
    EXPECT_EQ(AnswerSeen(kept), AnswerSeen(own)) << i;
    changes[i](own);
    changes[i](kept);
    EXPECT_EQ(AnswerSeen(kept), AnswerSeen(own)) << i;
  }
  EXPECT_EQ(kept.GetAnswerTTL(0), 20);
  EXPECT_EQ(kept.GetAnswerTTL(1), 200);
  EXPECT_EQ(kept.GetAnswerTTL(2), 0);
  EXPECT_EQ(kept.GetMXExchange(0), "mx.example");
  EXPECT_EQ(dns.UdpQueries, 2);
}

// Lookups on several threads read the same kept answers while another
// thread keeps replacing the items, so that hits decode and keep them anew.
TEST_F(DNSQuery, CachedAnswersAreReadSafelyAcrossThreads) {
  TScriptedDNS dns([](const std::string& q, bool) { return DNSReply(q, kOk, {ARecord(QueryName(q), "192.0.2.41")}); });
  TDNSQueryProperties props;
  CacheThrough(props, dns);
  TDNSQueryCache warm(nullptr, false);
  warm.Properties = &props;
  const char* const names[] = {"a.example", "b.example"};
  for (const char* name : names) ASSERT_TRUE(warm.ALookup(name));
  TDNSCleverCache& cache = props.CacheObject->Cache();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    while (!stop)
      for (const char* name : names)
        if (std::unique_ptr<TDNSQueryCacheItem> item = cache.GetItem(kDNSTypeA, name)) {
          item->Decoded.reset();
          cache.SetItem(std::move(item));
        }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      TDNSQueryCache q(nullptr, false);
      q.Properties = &props;
      for (int i = 0; i < 2000; ++i)
        if (!q.ALookup(names[i % 2]) || q.GetAddress(0) != inet_addr("192.0.2.41") || q.QuestionName() != names[i % 2] ||
            q.GetAnswerTTL(0) > 300)
          ++wrong;
    });
  for (std::thread& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(dns.UdpQueries, 2);
}

TEST_F(DNSQuery, FailuresForFifteenSecondsSuspendNetworkLookups) {
  TScriptedDNS dns([](const std::string& q, bool) { return DNSReply(q, kOk, {ARecord(QueryName(q), "192.0.2.8")}); });
  TDNSQueryProperties props;
  UseServers(props, {dns.Address()});
  TDNSQueryCache q(nullptr, false);
  q.Properties = &props;

  NoteDNSResult(false);
  EXPECT_TRUE(DNSLookupsAllowed());  // a first failure only starts the window
  DNSFailureSince = DNSClockDays() - 16 / 86400.0;
  NoteDNSResult(false);
  EXPECT_FALSE(DNSLookupsAllowed());
  EXPECT_FALSE(q.ALookup("up.example"));
  EXPECT_EQ(dns.UdpQueries, 0);

  // Past 25 seconds the window closes and the network is asked again.
  DNSFailureSince = DNSClockDays() - 26 / 86400.0;
  NoteDNSResult(false);
  EXPECT_TRUE(DNSLookupsAllowed());
  EXPECT_TRUE(q.ALookup("up.example"));
  EXPECT_EQ(dns.UdpQueries, 1);
  EXPECT_EQ(DNSFailureSince, 0.0);
}

TEST_F(DNSQuery, CacheEvictsTheOldestKeyAndCompacts) {
  TDNSCleverCache cache;
  auto put = [&](const std::string& name) {
    auto item = std::make_unique<TDNSQueryCacheItem>();
    item->Query = name;
    item->QueryType = kDNSTypeA;
    item->TimeStamp = 1e9;  // far in the future of the monotonic clock: never expired
    item->TTL = 1;
    item->Response = "r" + name;
    cache.SetItem(std::move(item));
  };
  for (int i = 0; i < 128; ++i) put("n" + std::to_string(i));
  ASSERT_TRUE(cache.GetItem(kDNSTypeA, "n0"));
  put("n128");
  EXPECT_FALSE(cache.GetItem(kDNSTypeA, "n0"));
  EXPECT_TRUE(cache.GetItem(kDNSTypeA, "n1"));
  EXPECT_EQ(cache.KeyCount(), 128u);
  // Replacing keys leaves invalidated items until a bulk purge.
  for (int round = 0; round < 4; ++round)
    for (int i = 1; i < 129; ++i) put("n" + std::to_string(i));
  EXPECT_EQ(cache.KeyCount(), 128u);
  EXPECT_LE(cache.ItemCount(), 128u * 2 + 100);
  EXPECT_EQ(cache.GetItem(kDNSTypeA, "N5")->Response, "rn5");
  cache.SetItem(std::make_unique<TDNSQueryCacheItem>());  // no name: dropped
  EXPECT_EQ(cache.KeyCount(), 128u);
}

TEST_F(DNSQuery, HostsTableAnswersBeforeTheNetwork) {
  test::TempDir dir;
  const std::string hosts = dir / "hosts";
  std::ofstream(hosts) << "# comment line\n192.0.2.10  web www # two names\n2001:db8::5 six\n192.0.2.11\n"
                          "999.1.1.1 broken\n127.0.0.2 localhost";
  DNSHostsFile = hosts.c_str();
  TDNSQueryProperties props;
  props.CacheObject = std::make_unique<TDNSQueryCacheObject>();
  TDNSQueryCache q(nullptr, false);
  q.Properties = &props;  // no servers: anything past the table fails
  q.SetTimeOut(1);
  EXPECT_TRUE(q.ALookup("www"));
  EXPECT_EQ(q.GetAddress(0), inet_addr("192.0.2.10"));
  EXPECT_TRUE(q.ALookup("web"));
  EXPECT_TRUE(q.AAAALookup("six"));
  EXPECT_EQ(IPv6AddressToStr(q.GetIPv6Address(0)), "2001:db8::5");
  EXPECT_TRUE(q.ALookup("localhost"));  // the file's entry comes first
  EXPECT_EQ(q.GetAddress(0), inet_addr("127.0.0.2"));
  EXPECT_FALSE(q.ALookup("WWW"));
  EXPECT_FALSE(q.AAAALookup("www"));
  EXPECT_FALSE(q.ALookup("broken"));
  DNSHostsFile = "/etc/hosts";
  // Without a file only localhost remains.
  props.CacheObject->Clear();
  DNSHostsFile = "/nonexistent/hosts";
  EXPECT_TRUE(q.ALookup("localhost"));
  EXPECT_EQ(q.GetAddress(0), inet_addr("127.0.0.1"));
  DNSHostsFile = "/etc/hosts";
}

}  // namespace
}  // namespace gs
