// The store's name index against a plain map: adds, replacements and
// removals in runs long enough to probe past neighbours, wrap round the
// table and grow it, with every key looked up after each step.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imap/MessageStoreIndex.h"
#include "imap/MessageStoreItem.h"

namespace gs {
namespace {

const std::string& NameOf(const TMessageStoreItem& Item) { return Item.Name(); }

class MessageStoreIndexTest : public ::testing::Test {
protected:
  TMessageStoreItem* Make(const std::string& Name) {
    Items.push_back(std::make_unique<TMessageStoreItem>(nullptr, Name));
    return Items.back().get();
  }
  // Every key ever used answers as the model does.
  void ExpectAsModel(const std::vector<std::string>& Keys) {
    for (const std::string& key : Keys) {
      const auto found = Model.find(key);
      ASSERT_EQ(Index.Find(key), found == Model.end() ? nullptr : found->second) << key;
    }
    ASSERT_EQ(Index.Size(), Model.size());
  }

  TMessageStoreIndex Index{NameOf};
  std::map<std::string, TMessageStoreItem*> Model;
  std::vector<std::unique_ptr<TMessageStoreItem>> Items;
};

TEST_F(MessageStoreIndexTest, AnswersAsAMapThroughAddsRemovalsAndGrowth) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("5f" + std::to_string(100000000 + i * 7));
  std::mt19937 random(199);
  for (int round = 0; round < 4; ++round) {
    // Adds (some keys again: a second item of a name takes its place) ...
    for (size_t i = 0; i < keys.size(); ++i) {
      if (random() % 3 == 0) continue;
      TMessageStoreItem* item = Make(keys[i]);
      Index.Set(keys[i], item);
      Model[keys[i]] = item;
    }
    ExpectAsModel(keys);
    // ... then removals of about half, including keys that are not there.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (random() % 2 == 0) continue;
      Index.Erase(keys[i]);
      Model.erase(keys[i]);
    }
    ExpectAsModel(keys);
  }
  Index.Erase("never added");
  EXPECT_EQ(Index.Find(""), nullptr);
  Index.Clear();
  Model.clear();
  ExpectAsModel(keys);
  // Usable again after Clear.
  Index.Set(keys[0], Make(keys[0]));
  EXPECT_EQ(Index.Find(keys[0])->Name(), keys[0]);
}

// Keys that differ only in their last bytes, and the empty key, are told
// apart by their texts, not by their hashes alone.
TEST_F(MessageStoreIndexTest, KeysAreComparedWhole) {
  const std::vector<std::string> keys = {"", "a", std::string("a\0b", 3), "ab", "ab ", std::string(255, 'k'),
                                         std::string(254, 'k')};
  for (const std::string& key : keys) {
    TMessageStoreItem* item = Make(key);
    Index.Set(key, item);
    Model[key] = item;
  }
  ExpectAsModel(keys);
  Index.Erase("ab");
  Model.erase("ab");
  ExpectAsModel(keys);
}

}  // namespace
}  // namespace gs
