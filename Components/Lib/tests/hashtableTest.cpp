/*
 * Checks the hash table behind string and native integer keys: lookup with and without letter
 * case, growth, removal, iteration and key comparison. Entries hold bare TObject pointers, so the
 * tests either point at stack objects or count destructions to see who frees a value. The iterator
 * follows the table's change counter: a change made past the iterator makes it throw until first()
 * is called, while its own remove() keeps the two in step.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "Components/Lib/TypesUnit.h"
#include "Components/Lib/hashtable.h"

namespace gs {
namespace {

// Adds one to the caller's counter on destruction; the counter is held by reference, so it must
// outlive each object.
class TTracked : public TObject {
public:
  explicit TTracked(int& destroyed) : FDestroyed(destroyed) {}
  ~TTracked() override { ++FDestroyed; }

private:
  int& FDestroyed;
};

TEST(hashtable, CaseInsensitiveKeysShareOneEntry) {
  tStringHash hash(false, 10);
  TObject x, y;
  EXPECT_TRUE(hash.setValue("Abc", &x));
  EXPECT_EQ(hash.getValue("aBC"), &x);
  EXPECT_FALSE(hash.setValue("ABC", &y));
  EXPECT_EQ(hash.getCount(), 1);
  EXPECT_EQ(hash.getValue("abc"), &y);
  // The entry keeps the spelling it was made with.
  EXPECT_EQ(hash.getIterator()->getKey(), "Abc");
}

TEST(hashtable, CaseSensitiveKeysStayApart) {
  tStringHash hash(true, 10);
  TObject x, y;
  EXPECT_TRUE(hash.setValue("abc", &x));
  EXPECT_TRUE(hash.setValue("ABC", &y));
  EXPECT_EQ(hash.getCount(), 2);
  EXPECT_EQ(hash.getValue("abc"), &x);
  EXPECT_EQ(hash.getValue("ABC"), &y);
  EXPECT_EQ(hash.getValue("Abc"), nullptr);
  EXPECT_FALSE(hash.containsKey("aBc"));
  EXPECT_TRUE(hash.containsValue(&y));
}

TEST(hashtable, FreeIfAlreadyFreesOnlyAReplacedValue) {
  tStringHash hash(true, 10);
  int gone = 0;
  auto* first = new TTracked(gone);
  hash.setValue("k", first);
  hash.setValue("k", first, true);  // the same object: it must live on
  EXPECT_EQ(gone, 0);
  auto* second = new TTracked(gone);
  hash.setValue("k", second, true);
  EXPECT_EQ(gone, 1);
  auto* third = new TTracked(gone);
  hash.setValue("k", third, false);
  EXPECT_EQ(gone, 1);  // second is no longer referenced but still alive
  // The table dropped its pointer to second without freeing it, so the test deletes it (gone is
  // 2); deleteAll(true) then frees third and makes it 3.
  delete second;
  hash.deleteAll(true);
  EXPECT_EQ(gone, 3);
  EXPECT_EQ(hash.getCount(), 0);
}

TEST(hashtable, GrowsFrom10To21AtTheTenthInsert) {
  tStringHash hash(true, 10);
  TObject v;
  // An insert grows the table when the count before it is already past the threshold: the 18th
  // finds 17 entries against 16. Each new capacity is twice the old plus one: 10, 21, 43, 87.
  for (int i = 1; i <= 9; ++i) hash.setValue("key" + std::to_string(i), &v);
  EXPECT_EQ(hash.table().capacity(), 10);
  hash.setValue("key10", &v);
  EXPECT_EQ(hash.table().capacity(), 21);
  // Further steps: 43 after the 18th entry (threshold 16), 87 after the 34th.
  for (int i = 11; i <= 17; ++i) hash.setValue("key" + std::to_string(i), &v);
  EXPECT_EQ(hash.table().capacity(), 21);
  hash.setValue("key18", &v);
  EXPECT_EQ(hash.table().capacity(), 43);
  for (int i = 19; i <= 34; ++i) hash.setValue("key" + std::to_string(i), &v);
  EXPECT_EQ(hash.table().capacity(), 87);
  for (int i = 1; i <= 34; ++i) EXPECT_EQ(hash.getValue("key" + std::to_string(i)), &v) << i;
  // Replacing an existing key is no change and never grows.
  const int32_t mods = hash.table().modCount();
  hash.setValue("key1", &v);
  EXPECT_EQ(hash.table().modCount(), mods);
}

TEST(hashtable, RemoveReturnsOrFreesTheValue) {
  tStringHash hash(false, 10);
  int gone = 0;
  auto* a = new TTracked(gone);
  auto* b = new TTracked(gone);
  hash.setValue("a", a);
  hash.setValue("b", b);
  EXPECT_EQ(hash.remove("missing"), nullptr);
  EXPECT_EQ(hash.getCount(), 2);
  EXPECT_EQ(hash.remove("A"), a);
  EXPECT_EQ(gone, 0);
  delete a;
  // With the free flag the value is gone by the time remove returns, so the result is nullptr
  // instead of a dead pointer.
  EXPECT_EQ(hash.remove("b", true), nullptr);
  EXPECT_EQ(gone, 2);
  EXPECT_EQ(hash.getCount(), 0);
}

TEST(hashtable, IteratorWalksEveryEntryOnce) {
  tStringHash hash(true, 10);
  TObject v;
  std::set<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    keys.insert("k" + std::to_string(i));
    hash.setValue("k" + std::to_string(i), &v);
  }
  std::set<std::string> seen;
  auto it = hash.getIterator();
  int steps = 0;
  while (it->validEntry()) {
    EXPECT_TRUE(seen.insert(it->getKey()).second);
    // With 40 entries hasNext is true at steps 0 to 38 and false at 39, when the iterator stands
    // on the last one.
    EXPECT_EQ(it->hasNext(), steps < 39);
    it->next();
    ++steps;
  }
  EXPECT_EQ(seen, keys);
  it->next();  // stays ended
  EXPECT_FALSE(it->validEntry());
  EXPECT_EQ(it->getValue(), nullptr);
}

TEST(hashtable, RemovingThroughTheIteratorKeepsItInStep) {
  tStringHash hash(true, 10);
  int gone = 0;
  for (int i = 0; i < 12; ++i) hash.setValue("k" + std::to_string(i), new TTracked(gone));
  // Remove every other entry while walking; the rest must all be visited.
  std::set<std::string> kept, seen;
  auto it = hash.getIterator();
  bool drop = true;
  while (it->validEntry()) {
    if (drop) {
      delete it->getValue();
      it->remove();
      // After a removal the iterator stands on no entry until next() moves it to the following
      // one, so the value has to be fetched before remove().
      EXPECT_FALSE(it->validEntry());
      EXPECT_EQ(it->getValue(), nullptr);
    } else {
      kept.insert(it->getKey());
    }
    drop = !drop;
    it->next();
  }
  EXPECT_EQ(gone, 6);
  EXPECT_EQ(hash.getCount(), 6);
  for (it->first(); it->validEntry(); it->next()) seen.insert(it->getKey());
  EXPECT_EQ(seen, kept);

  // Removing the last entry through the iterator ends the walk normally.
  it->first();
  while (it->hasNext()) it->next();
  delete it->getValue();
  it->remove();
  EXPECT_FALSE(it->hasNext());
  it->next();
  EXPECT_FALSE(it->validEntry());
  hash.deleteAll(true);
}

TEST(hashtable, ChangesBehindTheIteratorInvalidateIt) {
  tStringHash hash(true, 10);
  TObject v, w;
  hash.setValue("a", &v);
  hash.setValue("b", &v);
  auto it = hash.getIterator();
  hash.remove("a");
  EXPECT_FALSE(it->isValid());
  try {
    it->next();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Iterator no longer valid");
  }
  EXPECT_THROW(it->getValue(), Exception);
  EXPECT_THROW(it->setValue(&w), Exception);
  // first() brings the iterator back in step with the table, which now holds only b.
  it->first();
  EXPECT_TRUE(it->isValid());
  it->setValue(&w);
  EXPECT_EQ(hash.getValue("b"), &w);
  // This walks past the only entry: the iterator is still valid for the table but stands on
  // nothing, which gives the other message.
  it->next();
  try {
    it->setValue(&v);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The entry is not valid");
  }
  hash.clear();  // a clear moves the counter too: freed entries stay out of reach
  EXPECT_THROW(it->getKeyObject(), Exception);
}

TEST(hashtable, EmptyTable) {
  tStringHash hash(true, 10);
  auto it = hash.getIterator();
  EXPECT_FALSE(it->validEntry());
  EXPECT_FALSE(it->hasNext());
  EXPECT_EQ(it->getValue(), nullptr);
  EXPECT_EQ(hash.getValue("x"), nullptr);
  EXPECT_FALSE(hash.containsValue(nullptr));
}

TEST(hashtable, NativeIntKeysHashAndBucketAsSpecified) {
  struct Case {
    intptr_t key;
    int32_t hash;
  };
  // The codes fit the remainder of the key by 2147483647, sign kept, plus 1: -5 gives -4, and
  // 2147483647 leaves 0 and so gives 1.
  const Case cases[] = {{5, 6}, {-5, -4}, {0, 1}, {2147483647, 1}, {2147483646, 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(tNativeInt(c.key).hashCode(), c.hash) << c.key;

  tNativeIntHash hash(500);  // always 10 buckets at first
  EXPECT_EQ(hash.table().capacity(), 10);
  TObject a, b;
  hash.setValue(5, &a);
  hash.setValue(-5, &b);
  auto it = hash.getIterator();
  // Bucket 4 (-5) comes before bucket 6 (5).
  EXPECT_EQ(it->getKey(), -5);
  it->next();
  EXPECT_EQ(it->getKey(), 5);
  EXPECT_EQ(hash.getValue(5), &a);
  EXPECT_EQ(hash.remove(-5), &b);
  EXPECT_FALSE(hash.containsKey(-5));
}

TEST(hashtable, LargeIntegerKeysStayDistinct) {
  tNativeIntHash hash;
  TObject a, b;
  // Two keys 2147483647 apart have the same remainder, so only a comparison of the full key values
  // keeps them from sharing an entry.
  const intptr_t big = static_cast<intptr_t>(INTPTR_MAX - 2);
  hash.setValue(big, &a);
  hash.setValue(big - 2147483647, &b);  // same hash code, same bucket
  EXPECT_EQ(hash.getCount(), 2);
  EXPECT_EQ(hash.getValue(big), &a);
  EXPECT_EQ(hash.getValue(big - 2147483647), &b);
}

TEST(hashtable, KeyObjectsCompareAndRefuseOtherKinds) {
  EXPECT_EQ(tString("abc").compareTo(nullptr), -1);
  // 97 * 31 * 31 + 98 * 31 + 99 = 96354, the bytes of abc taken in base 31.
  EXPECT_EQ(tString("abc").hashCode(), 96354);
  EXPECT_EQ(tString("").hashCode(), 0);
  EXPECT_EQ(tStringNoCase("aBc").hashCode(), tString("ABC").hashCode());
  // As a signed char 0xff would be -1 and sort before a.
  const tString b("b"), abc("abc"), ab("ab"), high("\xff");
  EXPECT_LT(tString("a").compareTo(&high), 0);  // bytes compare unsigned
  EXPECT_EQ(b.compareTo(&abc), 1);
  EXPECT_EQ(abc.compareTo(&ab), 1);
  // compareTo accepts the other string class here, though keysEqual below does not.
  EXPECT_EQ(tStringNoCase("ABC").compareTo(&abc), 0);
  const tStringNoCase abcNoCase("abc");
  EXPECT_FALSE(keysEqual(&abc, &abcNoCase));  // classes must match exactly
  const tNativeInt one(1);
  try {
    abc.compareTo(&one);
    FAIL() << "no exception";
  } catch (const ECompareException& e) {
    EXPECT_STREQ(e.what(), "tString cannot be compared with tNativeInt");
  }
  EXPECT_EQ(tNativeInt(3).compareTo(&one), 1);

  // A table not owning its keys leaves them to the caller.
  tHashTable table(10, 0.75, nullptr, false);
  // The key is a local object, so a table that deleted its keys would free memory that was never
  // allocated with new.
  tString key("k");
  TObject v;
  table.setValue(&key, &v);
  auto it = table.getIterator();
  EXPECT_EQ(it->getKeyObject(), &key);
  // Building an iterator of the wrong kind succeeds; the key's class is checked when getKey runs.
  tNativeIntHashIterator wrong(&table);
  try {
    wrong.getKey();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Wrong hash type. Got tString");
  }
}

}  // namespace
}  // namespace gs
