// Deduplication sets (import, export, sharing) and the recipient-domain
// counters of sending accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/hashtable.h"
#include "mime/MimeUnitText.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"

namespace gs {
namespace {

// AlreadySent asks and stores in one call: the first question about a key enters it, which is why
// the answer turns from false to true without a separate insert. AlreadyArchived works the same
// way on a set of its own.
TEST(SMTPDedupe, FirstQuestionAnswersFalseEveryLaterOneTrue) {
  TDedupeObject d;
  EXPECT_FALSE(d.AlreadySent("ann@example.org"));
  EXPECT_TRUE(d.AlreadySent("ann@example.org"));
  EXPECT_TRUE(d.AlreadySent("ANN@Example.ORG"));  // keys match ignoring case
  EXPECT_FALSE(d.AlreadyArchived("ann@example.org"));  // the sets are apart
  EXPECT_TRUE(d.AlreadyArchived("ann@example.org"));
}

// A text that begins with "sent=" and also holds "&archived=" is read as two encoded lists. Other
// texts are one plain list, split at ";" and not decoded, so "sent=a%40x.org" alone becomes a
// single key with exactly that spelling. Inside an encoded list a raw ";" decides:
// "c%40z.org%3B1;" is one key holding a ";", while "a%40x.org%3Bb%40y.org" has none and splits
// into two keys after decoding.
TEST(SMTPDedupe, ImportForms) {
  struct TCase {
    const char* Name;
    const char* Data;
    std::vector<std::string> Sent, Archived;
  } cases[] = {
      {"whole lists encoded", "sent=a%40x.org%3Bb%40y.org&archived=", {"a@x.org", "b@y.org"}, {}},
      {"keys encoded one by one", "sent=a%40x.org;b%40y.org;&archived=c%40z.org%3B1;",
       {"a@x.org", "b@y.org"}, {"c@z.org;1"}},
      {"plain list", "a@x.org;b@y.org;", {"a@x.org", "b@y.org"}, {}},
      {"plain list kept raw", "a%40x.org", {"a%40x.org"}, {}},
      {"sent= without archived=", "sent=a%40x.org", {"sent=a%40x.org"}, {}},
      {"archived first", "archived=a&sent=b", {"archived=a&sent=b"}, {}},
      {"empty items", "sent=;;a;;&archived=;", {"a"}, {}},
      {"blank as plus", "sent=a+b;&archived=", {"a b"}, {}},
  };
  for (const TCase& t : cases) {
    // Each case needs a set of its own, because the questions below add the keys they ask for.
    TDedupeObject d(t.Data);
    for (const std::string& key : t.Sent) EXPECT_TRUE(d.AlreadySent(key)) << t.Name << ": " << key;
    for (const std::string& key : t.Archived) EXPECT_TRUE(d.AlreadyArchived(key)) << t.Name << ": " << key;
    // An address that no case lists must still be new; otherwise a set that answers true to
    // everything would pass.
    EXPECT_FALSE(d.AlreadySent("other@x.org")) << t.Name;
    EXPECT_FALSE(d.AlreadyArchived("other@x.org;0")) << t.Name;
  }
}

TEST(SMTPDedupe, MalformedImportTextsGiveTheirRawKeys) {
  const char* texts[] = {"sent=%&archived=%zz;%4;", "sent=&archived=&archived=x;", "sent=%00;&archived=",
                         "&&&", ";;;", "sent=\xff\xfe;&archived=\x01;"};
  for (const char* text : texts) {
    TDedupeObject d(text);
    const std::string exported = d.Export();
    TDedupeObject again(exported);
    // Lengths are compared and not the texts, because the order of an export can depend on the
    // order in which the keys went in, and an import enters them in exported order.
    EXPECT_EQ(again.Export().size(), exported.size()) << text;
  }
}

TEST(SMTPDedupe, ArchiveKeysSurviveExportAndImport) {
  TDedupeObject d;
  // Archive keys contain a ";" themselves, the same character that ends an item in the export. The
  // third key adds "&", "=", "%" and "+", so it comes back whole only if the export encodes each
  // key before joining.
  const std::vector<std::string> keys = {"ann@example.org;0", "bob@example.org;1", "odd key&=%+;2"};
  for (const std::string& key : keys) EXPECT_FALSE(d.AlreadyArchived(key));
  EXPECT_FALSE(d.AlreadySent("ann@example.org"));
  EXPECT_FALSE(d.AlreadySent("a b+c@example.org"));

  TDedupeObject copy(d.Export());
  for (const std::string& key : keys) EXPECT_TRUE(copy.AlreadyArchived(key)) << key;
  EXPECT_FALSE(copy.AlreadyArchived("ann@example.org"));  // not split at the ";"
  EXPECT_FALSE(copy.AlreadyArchived("0"));
  EXPECT_TRUE(copy.AlreadySent("ann@example.org"));
  EXPECT_TRUE(copy.AlreadySent("a b+c@example.org"));
  // "a b+c" has to come back with its blank and its plus told apart. A plus written unencoded
  // would be read as a blank, and this key would then be known.
  EXPECT_FALSE(copy.AlreadySent("a b c@example.org"));
}

// Enough keys to reach every part of the sets: the export names each key
// once, and an import of it knows all of them, in any case.
TEST(SMTPDedupe, ExportOfManyKeysNamesEachOnce) {
  TDedupeObject d;
  constexpr int kKeys = 1000;
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_FALSE(d.AlreadySent("user" + std::to_string(k) + "@example.org"));
    // The suffix is the parity of k, so user1 is stored with ";1" and not with ";0"; the last
    // check of the test relies on that.
    ASSERT_FALSE(d.AlreadyArchived("user" + std::to_string(k) + "@example.org;" + std::to_string(k % 2)));
  }
  const std::string exported = d.Export();
  const size_t split = exported.find("&archived=");
  ASSERT_NE(split, std::string::npos);
  // 5 is the length of "sent=" and 10 that of "&archived=", so the two substrings are the bare
  // lists without their names.
  for (const std::string& list : {exported.substr(5, split - 5), exported.substr(split + 10)}) {
    std::vector<std::string> items;
    for (size_t at = 0; at < list.size();) {
      const size_t end = list.find(';', at);
      // Every item, the last one too, must end in ";". The archive keys' own ";" is encoded, so a
      // raw one can only be an end mark and the count below stays at 1000 for both lists.
      ASSERT_NE(end, std::string::npos);
      items.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items.size(), size_t{kKeys});
    // After sorting, equal items are neighbours, so one pass over adjacent pairs finds any key
    // named twice.
    EXPECT_EQ(std::adjacent_find(items.begin(), items.end()), items.end());
  }
  TDedupeObject copy(exported);
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_TRUE(copy.AlreadySent("USER" + std::to_string(k) + "@EXAMPLE.ORG")) << k;
    EXPECT_TRUE(copy.AlreadyArchived("user" + std::to_string(k) + "@example.org;" + std::to_string(k % 2))) << k;
  }
  // The questions above met known keys and added nothing, so the size is unchanged. This has to
  // come before the next check, which enters a new key.
  EXPECT_EQ(copy.Export().size(), exported.size());
  EXPECT_FALSE(copy.AlreadyArchived("user1@example.org;0"));
}

// The export order that queue files hold, worked out with the general hash
// table: 64 shards picked by the top six bits of hash * 0x9E3779B9, each a
// tHashTable of 10 buckets at load 0.75, the hash being h * 31 + byte over
// the lowered bytes and keys matching with ASCII case ignored.
class TOrderKey final : public tComparable {
public:
  // The sum is unsigned so that it wraps modulo 2^32; "ab" gives 97 * 31 + 98 = 3105. The cast to
  // uint8_t matters for bytes above 127: where char is signed, 0xC3 would otherwise count as a
  // negative number instead of 195. Lowering the bytes gives keys that match ignoring case the
  // same hash, without which the table would not find them.
  explicit TOrderKey(std::string text) : FText(std::move(text)) {
    uint32_t h = 0;
    for (const char c : FText) h = h * 31u + static_cast<uint8_t>(LowerAscii(c));
    FHash = static_cast<int32_t>(h);
  }
  // Only equal or unequal is told, not an order: 0 for a match and 1 for anything else. The cast
  // requires that the table holds nothing but TOrderKey objects.
  int32_t doCompare(const TObject* other) const override {
    return SameTextAscii(FText, static_cast<const TOrderKey*>(other)->FText) ? 0 : 1;
  }
  int32_t hashCode() const override { return FHash; }
  const std::string& Text() const { return FText; }

private:
  std::string FText;
  int32_t FHash = 0;
};

std::string ExportInTableOrder(const std::vector<std::string>& asked) {
  std::vector<std::unique_ptr<tHashTable>> shards;
  for (int s = 0; s < 64; ++s) shards.push_back(std::make_unique<tHashTable>(10, 0.75, nullptr, true));
  for (const std::string& key : asked) {
    auto stored = std::make_unique<TOrderKey>(key);
    // The product wraps to 32 bits and the shift leaves 0 to 63. Hash 97 (key "a") gives
    // 4077199129 and so shard 60; the empty key has hash 0 and goes to shard 0. The cast to
    // unsigned keeps a negative hash from overflowing a signed product or giving a negative index.
    tHashTable& shard = *shards[(static_cast<uint32_t>(stored->hashCode()) * 0x9E3779B9u) >> 26];
    // A repeat is dropped and its object freed here, so the spelling asked first is the one
    // exported.
    if (shard.containsKey(stored.get())) continue;
    shard.setValue(stored.get(), nullptr);
    // The table holds the raw pointer from here on, so the unique_ptr must let go or the key would
    // be freed at the end of the round.
    stored.release();
  }
  std::string keys;
  for (const auto& shard : shards)
    for (auto it = shard->getIterator(); it->validEntry(); it->next())
      keys += URLEncode(static_cast<const TOrderKey*>(it->getKeyObject())->Text()) + ";";
  return keys;
}

// Enough keys that every shard grows several times, with repeats in other
// cases (the first case asked is kept), long keys whose hash is negative,
// bytes above 127, an empty key and keys that need encoding.
TEST(SMTPDedupe, ExportKeepsTheTableOrder) {
  std::vector<std::string> asked = {"", "a;b", "x%y&z=1", "\xc3\xa9t\xc3\xa9@example.org",
                                    std::string(300, 'Q') + "@example.org"};
  for (int k = 0; k < 4000; ++k) {
    // The numbers are distinct for all 4000 values of k, because 7919 and 100003 have no common
    // factor.
    asked.push_back((k % 3 ? "user" : "User.Name-") + std::to_string(k * 7919 % 100003) + "@Example.org");
    if (k % 5 == 0) asked.push_back("USER" + std::to_string((k / 2) * 7919 % 100003) + "@EXAMPLE.ORG");
  }
  TDedupeObject d;
  size_t firsts = 0;
  // Since not every upper-case entry is a repeat, the distinct keys are counted from the answers.
  for (const std::string& key : asked) firsts += d.AlreadySent(key) ? 0 : 1;
  const std::string sent = ExportInTableOrder(asked);
  ASSERT_EQ(std::count(sent.begin(), sent.end(), ';'), static_cast<std::ptrdiff_t>(firsts));
  EXPECT_EQ(d.Export(), "sent=" + sent + "&archived=");

  // Imported again, the keys go in in the exported order.
  TDedupeObject copy(d.Export());
  std::vector<std::string> reread;
  for (size_t at = 0; at < sent.size();) {
    const size_t end = sent.find(';', at);
    reread.push_back(URLDecode(sent.substr(at, end - at)));
    at = end + 1;
  }
  // An import skips empty items, so the empty key, exported as a lone ";", does not reach the copy
  // and must leave the expected list too.
  reread.erase(std::remove(reread.begin(), reread.end(), std::string()), reread.end());
  EXPECT_EQ(copy.Export(), "sent=" + ExportInTableOrder(reread) + "&archived=");
}

// Both names are written even when the sets are empty, which keeps the text in the two-list form
// that the import recognises.
TEST(SMTPDedupe, FreshExport) { EXPECT_EQ(TDedupeObject().Export(), "sent=&archived="); }

TEST(SMTPDedupe, TheLastReleaseFreesAndClearsItsHolder) {
  TDedupeObject* first = new TDedupeObject("a@x.org");
  TDedupeObject* second = first;
  // A new object starts with one reference, so this makes two. Release takes the caller's pointer
  // by reference and sets it to null only when the last reference goes; that is why first is still
  // set after its release and second is not.
  second->Retain();
  EXPECT_EQ(first->RefCount(), 2);
  TDedupeObject::Release(first);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(second->AlreadySent("a@x.org"));  // still alive
  TDedupeObject::Release(second);
  EXPECT_EQ(second, nullptr);
  TDedupeObject* none = nullptr;
  TDedupeObject::Release(none);  // nothing to release
}

TEST(SMTPDedupe, ConcurrentHoldersDeliverEachKeyOnce) {
  auto* d = new TDedupeObject;
  constexpr int kThreads = 8, kKeys = 2000;
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The reference is taken before the thread starts, so the object cannot be freed while a
    // thread still has to use it.
    d->Retain();
    threads.emplace_back([d, &firsts] {
      // Release may clear the pointer it is given, so each thread passes a local copy and not the
      // captured one.
      TDedupeObject* mine = d;
      for (int k = 0; k < kKeys; ++k) {
        if (!mine->AlreadySent("user" + std::to_string(k) + "@example.org")) ++firsts;
      }
      TDedupeObject::Release(mine);
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads ask 2000 keys each, 16000 questions, and exactly 2000 of them may be answered false.
  // This fails if asking and storing are not one atomic step.
  EXPECT_EQ(firsts.load(), kKeys);
  EXPECT_EQ(d->RefCount(), 1);
  TDedupeObject::Release(d);
  EXPECT_EQ(d, nullptr);
}

// ---- recipient counters ---------------------------------------------------------------

TEST(SMTPRecipientCounters, TotalsNeverGoBelowZero) {
  TParalelRecipientsCounter counter;
  counter.Inc("s@x.org", 3);
  EXPECT_EQ(counter.GetCount("s@x.org"), 3);
  EXPECT_EQ(counter.GetCount("S@X.ORG"), 3);
  // 3 - 5 would be -2; the total stops at 0 and the shortfall is not remembered.
  counter.Inc("s@x.org", -5);
  EXPECT_EQ(counter.GetCount("s@x.org"), 0);
  counter.Inc("s@x.org", 1);  // a fresh entry, not -2 + 1
  EXPECT_EQ(counter.GetCount("s@x.org"), 1);
  EXPECT_EQ(counter.GetCount("other@x.org"), 0);
}

TEST(SMTPRecipientCounters, SessionsOfOneAccountAddUp) {
  test::TTestAccounts accounts;
  test::TServed<ISMTPAccountServices> served(SetSMTPAccountServices, &accounts);
  TUserSetting ann;
  ann.Set(TUserSetting::Alias, "ann;anna");
  TParalelRecipientsCounter total;
  auto first = std::make_unique<TRealRecipientCounter>(ann, &total);
  EXPECT_EQ(first->SenderEmail(), "ann@example.org");
  first->AddRecipient("a.example");
  first->AddRecipient("b.example");
  first->AddRecipient("A.EXAMPLE");
  // Domains are counted once per session with case ignored, so the third call adds nothing.
  EXPECT_EQ(first->GetRecipientsCount(), 2);
  {
    TRealRecipientCounter second(ann, &total);
    second.AddRecipient("b.example");
    second.AddRecipient("c.example");
    // The count is read from the shared total, so first sees second's recipients as well.
    // b.example counts in both sessions: 2 + 2 = 4.
    EXPECT_EQ(first->GetRecipientsCount(), 4);
  }
  // Destroying a session takes its own share out of the total again.
  EXPECT_EQ(first->GetRecipientsCount(), 2);
  first.reset();
  EXPECT_EQ(total.GetCount("ann@example.org"), 0);

  TRealRecipientCounter alone(ann, nullptr);
  alone.AddRecipient("a.example");
  // With no shared total to read, the count stays 0 even after a recipient was added.
  EXPECT_EQ(alone.GetRecipientsCount(), 0);
}

TEST(SMTPRecipientCounters, ManyThreadsAgreeOnTheTotal) {
  TParalelRecipientsCounter counter;
  constexpr int kThreads = 16, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      const std::string own = "own" + std::to_string(t) + "@x.org";
      for (int i = 0; i < kRounds; ++i) {
        // Each thread adds 2 before it takes 1 away, so the shared total cannot reach the floor at
        // zero, which would swallow a decrement. The net gain is 1 a round: 16 * 5000 = 80000.
        counter.Inc("shared@x.org", 2);
        counter.Inc("shared@x.org", -1);
        counter.Inc(own, 1);
        // The thread's own total returns to zero in every round, so entries keep ending and
        // starting afresh while other threads use the counter.
        counter.Inc(own, -1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.GetCount("shared@x.org"), int64_t{kThreads} * kRounds);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counter.GetCount("own" + std::to_string(t) + "@x.org"), 0);
}

// Kept outside the test because the shutdown hook is a lambda without captures.
std::vector<std::string> gShutdownSteps;

TEST(SMTPUnitLifetime, ShutdownFreesCacheBeforeCounter) {
  ASSERT_NE(ParalelRecipientsCounter(), nullptr);
  gShutdownSteps.clear();
  TSMTPUnitShutdownHooks hooks;
  hooks.FreeDistributedAccountCache = [] {
    gShutdownSteps.push_back(ParalelRecipientsCounter() ? "cache, counter alive" : "cache, counter gone");
  };
  SetSMTPUnitShutdownHooks(hooks);
  FinalizeSMTPUnit();
  EXPECT_EQ(ParalelRecipientsCounter(), nullptr);
  // The unit is started again before the checks, so the counter exists for whatever runs
  // afterwards even if one of them fails.
  InitializeSMTPUnit();
  EXPECT_EQ(gShutdownSteps, (std::vector<std::string>{"cache, counter alive"}));
  ASSERT_NE(ParalelRecipientsCounter(), nullptr);
  // A fresh start has no hooks left over.
  gShutdownSteps.clear();
  FinalizeSMTPUnit();
  InitializeSMTPUnit();
  EXPECT_TRUE(gShutdownSteps.empty());
}

}  // namespace
}  // namespace gs
