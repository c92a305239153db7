#include "net/FastServiceCommunication.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "testsupport/TestSupport.h"

namespace gs {
namespace {

using namespace std::chrono_literals;

using test::Bytes;

TEST(EntityEncodingTest, ResponsesEncodeToTheirKnownBytesAndBack) {
  EXPECT_EQ(TClassSerializer::Serialize(TBooleanResponse(true)), Bytes({1, 1, 0, 0, 0, '1'}));
  EXPECT_EQ(TClassSerializer::Serialize(TNumericResponse(1)), Bytes({2, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

  auto num = TClassSerializer::UnSerialize(TClassSerializer::Serialize(TNumericResponse(-5)));
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(dynamic_cast<TNumericResponse&>(*num).Val, -5);
  // Any single byte other than "1" is False, and still accepted.
  auto no = TClassSerializer::UnSerialize(Bytes({1, 1, 0, 0, 0, 'x'}));
  ASSERT_NE(no, nullptr);
  EXPECT_FALSE(dynamic_cast<TBooleanResponse&>(*no).Val);

  TDirCacheUpdateWriteCacheServerRequest update(-100, 2, 7, "a_b", true);
  auto back = TClassSerializer::UnSerialize(TClassSerializer::Serialize(update));
  ASSERT_NE(back, nullptr);
  auto& u = dynamic_cast<TDirCacheUpdateWriteCacheServerRequest&>(*back);
  EXPECT_EQ(u.LogExport(), "UpdateWiteCache(-100,2,7,a_b,1)");
  EXPECT_EQ(update.Serialize().size(), 28u);
  EXPECT_NE(TClassSerializer::UnSerialize(Bytes({3, 1, 0, 0, 0})), nullptr);
}

TEST(EntityEncodingTest, MalformedEncodingsGiveNothing) {
  const std::string update = TClassSerializer::Serialize(TDirCacheUpdateWriteCacheServerRequest(1, 1, 1, "k", false));
  std::string wrongLength = update;
  wrongLength[5] = 30;  // the payload's own length field disagrees
  // One byte short of the fixed fields, its length field agreeing: the
  // "own" byte would be read past the end.
  const std::string short24 = Bytes({0, 1, 0, 0, 0, 24, 0, 0, 0}) + std::string(20, '\0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"four bytes", Bytes({1, 1, 0, 0})},
      {"numeric with 7 payload bytes", Bytes({2, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"version 2", Bytes({1, 2, 0, 0, 0, '1'})},
      {"class 9", Bytes({9, 1, 0, 0, 0, '1'})},
      {"boolean with two bytes", Bytes({1, 1, 0, 0, 0, '1', '1'})},
      {"flush with a payload", Bytes({3, 1, 0, 0, 0, 0})},
      {"update cut short", update.substr(0, 20)},
      {"update length field wrong", wrongLength},
      {"update payload of 24 bytes", short24},
  };
  for (const auto& [what, data] : cases) EXPECT_EQ(TClassSerializer::UnSerialize(data), nullptr) << what;
}

// The update's payload as it travels, little-endian, and back: the
// smallest one (25 bytes, empty key: the root folder's own counters).
TEST(EntityEncodingTest, UpdatePayloadWithAnEmptyKeyBothWays) {
  const std::string wire = Bytes({0,    1,    0,    0,    0,                       // class 0, version 1
                                  25,   0,    0,    0,                             // payload length
                                  0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // size -2
                                  3,    0,    0,    0,    0,    0,    0,    0,     // count 3
                                  0x0B, 0x01, 0,    0,                             // root 267
                                  1});                                             // own
  EXPECT_EQ(TClassSerializer::Serialize(TDirCacheUpdateWriteCacheServerRequest(-2, 3, 267, "", true)), wire);
  auto back = TClassSerializer::UnSerialize(wire);
  ASSERT_NE(back, nullptr);
  auto& u = dynamic_cast<TDirCacheUpdateWriteCacheServerRequest&>(*back);
  EXPECT_EQ(u.Size, -2);
  EXPECT_EQ(u.Count, 3);
  EXPECT_EQ(u.RootId, 267);
  EXPECT_TRUE(u.Own);
  EXPECT_EQ(u.Key, "");
}

TEST(EntityEncodingTest, MessagesSplitAtTheFirstSeparatorOnly) {
  std::string id, entity;
  ASSERT_TRUE(SplitMessage(BuildMessage("-42", TBooleanResponse(true)), id, entity));
  EXPECT_EQ(id, "-42");
  EXPECT_EQ(entity, Bytes({1, 1, 0, 0, 0, '1'}));
  ASSERT_TRUE(SplitMessage("7__x", id, entity));
  EXPECT_EQ(entity, "_x");
  for (const char* bad : {"", "noseparator", "_abc", "-_abc", "1a_abc"}) EXPECT_FALSE(SplitMessage(bad, id, entity)) << bad;
}

TEST(EntityEncodingTest, RequestIdsFromManyThreadsNeverCollide) {
  std::vector<std::vector<std::string>> made(8);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 2000; ++i) list.push_back(NewRequestId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 8u * 2000u);
}

class TFakeCache : public IDirCacheWriteCache {
public:
  bool UpdateWriteCache(int64_t Size, int64_t, int32_t, const std::string& Key, bool) override {
    LastKey = Key;
    return Size > 0;
  }
  bool FlushWriteCache() override { return ++Flushes > 0; }
  std::string LastKey;
  int Flushes = 0;
};

TEST(EntityEncodingTest, DirectoryCacheRequestsAnswerThroughTheRegisteredCache) {
  auto value = [](TRequest& r) { return dynamic_cast<TBooleanResponse&>(*r.ProcessRequest()).Val; };
  TDirCacheUpdateWriteCacheServerRequest update(5, 1, 1, "inbox", false);
  TDirCacheFlushWriteCacheServerRequest flush;
  EXPECT_FALSE(value(update));  // no cache yet
  TFakeCache cache;
  SetDirCacheWriteCache(&cache);
  EXPECT_TRUE(value(update));
  EXPECT_EQ(cache.LastKey, "inbox");
  EXPECT_TRUE(value(flush));
  EXPECT_EQ(cache.Flushes, 1);
  SetDirCacheWriteCache(nullptr);
}

TEST(ResponseQueueTest, EarlyLateDuplicateAndSecondWaiter) {
  TResponseQueue queue;
  std::unique_ptr<TResponse> got;
  // Delivered before anyone waits: returned at once.
  ASSERT_TRUE(queue.InitWork("1"));
  EXPECT_FALSE(queue.InitWork("1"));
  ASSERT_TRUE(queue.FinishWork("1", std::make_unique<TBooleanResponse>(true)));
  ASSERT_TRUE(queue.WaitForResponse("1", got, 1));
  EXPECT_TRUE(dynamic_cast<TBooleanResponse&>(*got).Val);

  // Unknown identifier: the response is dropped.
  EXPECT_FALSE(queue.FinishWork("nobody", std::make_unique<TBooleanResponse>(true)));

  // A second waiter is turned away while the first waits; the first gets it.
  ASSERT_TRUE(queue.InitWork("2"));
  got.reset();
  std::thread first([&] { EXPECT_TRUE(queue.WaitForResponse("2", got, 5000)); });
  std::unique_ptr<TResponse> other;
  // Probed only once the first one waits: a probe that came first would be
  // the waiter itself and give the element up when it times out.
  for (int i = 0; i < 1000 && !queue.HasWaiter("2"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(queue.HasWaiter("2"));
  EXPECT_FALSE(queue.WaitForResponse("2", other, 1));
  EXPECT_TRUE(queue.HasWaiter("2"));
  queue.FinishWork("2", std::make_unique<TNumericResponse>(9));
  first.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(dynamic_cast<TNumericResponse&>(*got).Val, 9);

  // Timed out: False, and a late answer is dropped.
  ASSERT_TRUE(queue.InitWork("3"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.WaitForResponse("3", other, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_FALSE(queue.FinishWork("3", std::make_unique<TBooleanResponse>(true)));
}

TEST(ResponseQueueTest, SpareElementsStayBounded) {
  TResponseQueue queue;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(queue.InitWork(std::to_string(i)));
  for (int i = 0; i < 300; ++i) {
    queue.FinishWork(std::to_string(i), std::make_unique<TBooleanResponse>(true));
    std::unique_ptr<TResponse> got;
    ASSERT_TRUE(queue.WaitForResponse(std::to_string(i), got, 0));
    ASSERT_LE(queue.SpareCount(), TResponseQueue::kSpareElements);
  }
  EXPECT_EQ(queue.SpareCount(), TResponseQueue::kSpareElements);
}

TEST(EntityQueueTest, FifoWithEventOnFirstElementAndResetWhenDrained) {
  TTransferableEntityQueue queue;
  EXPECT_FALSE(queue.Event.IsSignaled());
  queue.InitWork("c", "1", std::make_unique<TBooleanResponse>(true));
  queue.InitWork("c", "2", std::make_unique<TBooleanResponse>(false));
  EXPECT_TRUE(queue.Event.IsSignaled());
  EXPECT_EQ(queue.Pop()->RequestId, "1");
  EXPECT_EQ(queue.Pop()->RequestId, "2");
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_FALSE(queue.Event.IsSignaled());

  TMultiResponseQueue multi;
  multi.FinishWork("a", "5", std::make_unique<TBooleanResponse>(true));
  TTransferableEntityQueue* b = multi.GetQueue("b");
  EXPECT_EQ(b->Pop(), nullptr);
  EXPECT_EQ(multi.GetQueue("a")->Pop()->RequestId, "5");
  multi.Finalize();
  EXPECT_TRUE(b->Event.IsSignaled());
}

}  // namespace
}  // namespace gs
