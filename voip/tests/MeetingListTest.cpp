/*
 * Checks the XML file that holds the meetings and the operations on it. ConferenceXML adds,
 * updates, reads or deletes one event; a successful change rewrites the file, moves its time on
 * and tells the conference service to reload. ConferenceList reads the file back, with participant
 * counts from the service if asked. Later tests run changes from several threads, let the
 * background check stop empty meetings, and cover the notifier through which threads wait for a
 * meeting's status.
 */
#include <chrono>
#include <set>
#include <thread>

#include "Components/Lib/SystemSyncObjects.h"
#include "voip/WebRTCMeeting.h"
#include "voip/tests/MeetingFixture.h"

namespace gs {
namespace {

using MeetingList = test::MeetingTest;

// Collects ids into a set, so that comparisons do not depend on the order of the list. Duplicates
// collapse, so a test that cares about them must look at the size of the list itself.
std::set<std::string> Ids(const TMeetingList& List) {
  std::set<std::string> ids;
  for (const auto& item : List) ids.insert(item->ID);
  return ids;
}

TEST_F(MeetingList, ChangesMoveTheFileTimeOnByFourSeconds) {
  std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "one");
  // An add is called with an empty id, as the item brings its own; update, get and delete name the
  // meeting by the first argument.
  ASSERT_TRUE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, item.get()));
  const int64_t first = ListTime();
  ASSERT_GT(first, 0);
  EXPECT_EQ(Service.Count(kMeetingReloadConfigCommand), 1);

  // Two changes at once: the time moves by the step each time, not to now.
  item->Summary = "two";
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(item->ID, xaUpdate, nullptr, item.get()));
  item->Summary = "three";
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(item->ID, xaUpdate, nullptr, item.get()));
  // Two updates at four seconds each give first + 8, even if both happen within the same second. A
  // reader that compares file times thus notices each change.
  EXPECT_EQ(ListTime(), first + 8);
  // One add and two updates make three reloads: each write is announced separately.
  EXPECT_EQ(Service.Count(kMeetingReloadConfigCommand), 3);

  // Reading never writes.
  const std::string text = ListText();
  std::unique_ptr<TMeetingItem> read;
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(item->ID, xaGet, &read, nullptr));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Summary, "three");
  EXPECT_EQ(read->CreatedBy, "bob@example.org");
  EXPECT_EQ(ListText(), text);
  EXPECT_EQ(ListTime(), first + 8);

  // An unknown id touches nothing.
  const std::string unknown = TMeetingItem::NewMeetingId();
  EXPECT_FALSE(TMeetingRequest::ConferenceXML(unknown, xaUpdate, nullptr, item.get()));
  EXPECT_FALSE(TMeetingRequest::ConferenceXML(unknown, xaDelete, nullptr, nullptr));
  EXPECT_FALSE(TMeetingRequest::ConferenceXML(unknown, xaGet, &read, nullptr));
  EXPECT_EQ(ListText(), text);
  EXPECT_EQ(ListTime(), first + 8);
  EXPECT_EQ(Service.Count(kMeetingReloadConfigCommand), 3);

  // Without an item an add or an update writes the list as it was.
  ASSERT_TRUE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, nullptr));
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(item->ID, xaUpdate, nullptr, nullptr));
  EXPECT_EQ(ListText(), text);
  // Two more writes bring the time from first + 8 to first + 16 and the reloads from three to
  // five, although the text stays the same. The time follows the writes, not the content.
  EXPECT_EQ(ListTime(), first + 16);
  EXPECT_EQ(Service.Count(kMeetingReloadConfigCommand), 5);

  ASSERT_TRUE(TMeetingRequest::ConferenceXML(item->ID, xaDelete, nullptr, nullptr));
  EXPECT_FALSE(TMeetingRequest::ConferenceXML(item->ID, xaGet, &read, nullptr));
  // The deleted meeting was the only one, so no event element may be left behind, not even an
  // empty one.
  EXPECT_EQ(ListText().find("<event"), std::string::npos);
}

TEST_F(MeetingList, TheFileKeepsItsFormAndOtherElements) {
  // The file starts with bare line feeds and an event on a single line. Binary mode keeps the
  // bytes exactly as written here.
  std::ofstream(ListFile(), std::ios::binary)
      << "<xml>\n  <note>kept</note>\n  <event><id>111111111</id><summary>old</summary></event>\n</xml>\n";
  std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "S");
  // The id and both times are fixed by hand because the whole file is compared as text below.
  item->ID = "222222222";
  item->Created = item->Modified = "2024-01-01 00:00:00";
  ASSERT_TRUE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, item.get()));
  // The file is laid out anew with CRLF and two spaces a level. The older event keeps just its two
  // children, while a new one gets every field, empty ones as <eventid/>. The unrelated note
  // element must survive.
  EXPECT_EQ(ListText(),
            "<xml>\r\n  <note>kept</note>\r\n  <event>\r\n    <id>111111111</id>\r\n    <summary>old</summary>\r\n"
            "  </event>\r\n  <event>\r\n    <type>web</type>\r\n    <id>222222222</id>\r\n    <eventid/>\r\n"
            "    <last-mod>2024-01-01 00:00:00</last-mod>\r\n    <created>2024-01-01 00:00:00</created>\r\n"
            "    <dtstart/>\r\n    <dtend/>\r\n    <createdby>bob@example.org</createdby>\r\n"
            "    <organizer>bob@example.org</organizer>\r\n    <summary>S</summary>\r\n    <owneremail/>\r\n"
            "    <desktop>1</desktop>\r\n    <started>0</started>\r\n    <persistent>0</persistent>\r\n"
            "    <starttime>0</starttime>\r\n  </event>\r\n</xml>\r\n");
  TMeetingList list;
  TMeetingRequest::ConferenceList(list, false, nullptr);
  EXPECT_EQ(Ids(list), (std::set<std::string>{"111111111", "222222222"}));
}

TEST_F(MeetingList, IdsOtherThanNineDigitsReachNoFile) {
  std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "x");
  ASSERT_TRUE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, item.get()));
  const std::string text = ListText();
  const int64_t time = ListTime();
  // Beside wrong lengths and letters, the values include a real id with a space or a host attached
  // and texts that would change a query or a path. The check must cover the whole string, not only
  // its first nine characters.
  const std::string bad[] = {"",           "12345678",      "1234567890", "12345678a",
                             "123456789 ", "\"] | //event[\"", item->ID + "@other.example", "../../etc"};
  for (const std::string& id : bad) {
    std::unique_ptr<TMeetingItem> read;
    EXPECT_FALSE(TMeetingRequest::ConferenceXML(id, xaGet, &read, nullptr)) << id;
    EXPECT_FALSE(TMeetingRequest::ConferenceXML(id, xaDelete, nullptr, nullptr)) << id;
    int32_t err = 0;
    EXPECT_FALSE(TMeetingRequest::StopMeeting(id, err)) << id;
    EXPECT_EQ(err, kMeetingErrInvalidId) << id;
    // On an add the id argument is empty, so the id to be checked is the one inside the item.
    TWebRTCMeetingItem forged;
    forged.ID = id;
    EXPECT_FALSE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, &forged)) << id;
  }
  EXPECT_EQ(ListText(), text);
  // An unchanged time proves more than unchanged text: a rewrite with the same content would have
  // moved it.
  EXPECT_EQ(ListTime(), time);
}

TEST_F(MeetingList, UnreadableListIsEmptyAndNeverOverwritten) {
  // Nested deeper than the reader takes.
  std::string broken = "<xml><event><id>111111111</id></event>";
  // The tags are never closed either; what matters is that the reader gives up after having
  // already passed a valid event, which must not be returned.
  for (int i = 0; i < 1100; ++i) broken += "<a>";
  std::ofstream(ListFile(), std::ios::binary) << broken;
  TMeetingList list;
  // Reading reports success with an empty list, so a caller cannot tell a broken file from an
  // empty one by this result.
  EXPECT_TRUE(TMeetingRequest::ConferenceList(list, false, nullptr));
  EXPECT_TRUE(list.empty());
  std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "x");
  // An add would start from that empty list and replace the file with the new meeting alone,
  // losing whatever could still be recovered. It has to fail instead, and without a reload
  // command.
  EXPECT_FALSE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, item.get()));
  EXPECT_EQ(ListText(), broken);
  EXPECT_EQ(Service.Count(kMeetingReloadConfigCommand), 0);
}

TEST_F(MeetingList, StartedOnlyAndParticipantCounts) {
  // Three events count as started: by 1, by the word true, and by being persistent despite a 0.
  // The id inside the other element is no event and must not be listed.
  std::ofstream(ListFile(), std::ios::binary)
      << "<xml><event><id>111111111</id><started>1</started></event>"
         "<event><id>222222222</id><started>0</started><persistent>1</persistent></event>"
         "<event><id>333333333</id><started>0</started></event>"
         "<event><id>444444444</id><started>true</started></event><other><id>555555555</id></other></xml>";
  // Each line is an id and a count joined by &. Blank lines and the line without an id are
  // dropped, surrounding spaces are trimmed, and a missing or unreadable count gives 0.
  Service.SetReply(kAllMeetingsParticipantsCommand, "111111111&3\r\n\n  222222222&x  \n&5\n333333333\n");
  TMeetingList started;
  std::map<std::string, int32_t> counts;
  EXPECT_TRUE(TMeetingRequest::ConferenceList(started, true, &counts));
  EXPECT_EQ(Ids(started), (std::set<std::string>{"111111111", "222222222", "444444444"}));
  // The counts follow the reply and not the filter: 333333333 appears though it is not started,
  // while 444444444 is started but missing because the service did not mention it.
  EXPECT_EQ(counts, (std::map<std::string, int32_t>{{"111111111", 3}, {"222222222", 0}, {"333333333", 0}}));
  TMeetingList all;
  TMeetingRequest::ConferenceList(all, false, nullptr);
  EXPECT_EQ(all.size(), 4u);
  int32_t count = 0;
  EXPECT_TRUE(TMeetingRequest::StartedConferenceCount(count));
  EXPECT_EQ(count, 3);

  // A service that cannot be reached leaves the counts as they were.
  Service.Stop();
  // An entry that no reply would produce shows whether the map was cleared before the service
  // turned out to be unreachable.
  std::map<std::string, int32_t> untouched{{"x", 1}};
  TMeetingList again;
  TMeetingRequest::ConferenceList(again, true, &untouched);
  EXPECT_EQ(untouched, (std::map<std::string, int32_t>{{"x", 1}}));
}

TEST_F(MeetingList, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  // Each thread appends only to its own element and the outer vector never grows, so no lock is
  // needed. The results are read after the threads have been joined.
  std::vector<std::vector<std::string>> made(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &made] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_ptr<TMeetingItem> item = NewMeeting("u" + std::to_string(t) + "@example.org", "s");
        // Only successful adds are noted. A failed one leaves fewer than 8 * 6 = 48 ids and is
        // caught by the size check below.
        if (TMeetingRequest::ConferenceXML("", xaAdd, nullptr, item.get())) made[t].push_back(item->ID);
        item->Summary = "changed";
        TMeetingRequest::ConferenceXML(item->ID, xaUpdate, nullptr, item.get());
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> expected;
  for (const auto& ids : made) expected.insert(ids.begin(), ids.end());
  ASSERT_EQ(expected.size(), static_cast<size_t>(kThreads * kEach));
  TMeetingList list;
  TMeetingRequest::ConferenceList(list, false, nullptr);
  // Every change reads the whole file and writes it back. If two of them overlapped, the later
  // write would drop the other's meeting and this set would be short.
  EXPECT_EQ(Ids(list), expected);
  // An update can be lost in the same way without changing the ids, so the summaries are checked
  // too.
  for (const auto& item : list) EXPECT_EQ(item->Summary, "changed") << item->ID;
}

TEST_F(MeetingList, StopMeetingSavesTheStoppedState) {
  std::unique_ptr<TMeetingItem> item = NewMeeting("bob@example.org", "x");
  item->Started = true;
  item->StartTime = 1;
  ASSERT_TRUE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, item.get()));
  int32_t err = 0;
  // This form takes an id, not an item: it has to load the meeting, stop it and write it back,
  // which is why the result is read from the list again.
  EXPECT_TRUE(TMeetingRequest::StopMeeting(item->ID, err));
  EXPECT_EQ(err, 0);
  std::unique_ptr<TMeetingItem> read;
  ASSERT_TRUE(TMeetingRequest::ConferenceXML(item->ID, xaGet, &read, nullptr));
  EXPECT_FALSE(read->Started);
  EXPECT_FALSE(TMeetingRequest::StopMeeting(TMeetingItem::NewMeetingId(), err));
  // A well-formed id that is not in the list gives the same code as a malformed one.
  EXPECT_EQ(err, kMeetingErrInvalidId);
}

TEST_F(MeetingList, TheBackgroundCheckStopsEmptyMeetingsOnce) {
  std::unique_ptr<TMeetingItem> first = NewMeeting("bob@example.org", "first");
  std::unique_ptr<TMeetingItem> second = NewMeeting("bob@example.org", "second");
  for (TMeetingItem* item : {first.get(), second.get()}) {
    item->Started = true;
    // A start this long ago puts both meetings past the first minute, so the check has to ask the
    // service about them.
    item->StartTime = 1000;
    ASSERT_TRUE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, item));
  }
  // The first question is held, so the first check is still running when
  // the second is asked for.
  Service.Hold(kMeetingParticipantsCommand);
  Service.SetReply(kMeetingParticipantsCommand, "0");
  TMeetingRequest::CheckStartedMeetingsInBackground();
  // One deadline serves the waits in this test, so a check that hangs ends in a failed expectation
  // and not in an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Service.Count(kMeetingParticipantsCommand) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Service.Count(kMeetingParticipantsCommand), 1);
  TMeetingRequest::CheckStartedMeetingsInBackground();
  Service.Release();
  // Starting at 2 makes the loop run at least once before the count from the list is trusted.
  int32_t count = 2;
  while (count != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TMeetingRequest::StartedConferenceCount(count);
  }
  EXPECT_EQ(count, 0);
  // One check asked about each meeting once: the second call did nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Two meetings and one check make two questions. The short sleep before this gives a wrongly
  // started second check time to ask its own.
  EXPECT_EQ(Service.Count(kMeetingParticipantsCommand), 2);

  // Once the check has ended, a new one runs.
  std::unique_ptr<TMeetingItem> later = NewMeeting("bob@example.org", "later");
  later->Started = true;
  later->StartTime = 1000;
  ASSERT_TRUE(TMeetingRequest::ConferenceXML("", xaAdd, nullptr, later.get()));
  // The call is repeated in the loop because the earlier check may still be finishing, and a call
  // made during that time does nothing.
  for (count = 1; count != 0 && std::chrono::steady_clock::now() < deadline;) {
    TMeetingRequest::CheckStartedMeetingsInBackground();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    TMeetingRequest::StartedConferenceCount(count);
  }
  EXPECT_EQ(count, 0);
}

TEST(MeetingNotifier, EventsAreSharedUntilTheLastWaiterLeaves) {
  TStartNotifier* notifier = StartNotifier();
  ASSERT_NE(notifier, nullptr);
  // Waiters for one id share an event, and each StartWaiting needs its own StopWaiting. The
  // notifier owns the event: the test never deletes it and does not use the pointers after the
  // last waiter has left.
  TSyncEvent* first = notifier->StartWaiting("123456789");
  TSyncEvent* second = notifier->StartWaiting("123456789");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first->IsSignaled());
  notifier->SetStatus("999999999", true);  // nobody waits on that one
  EXPECT_FALSE(first->IsSignaled());
  // The status passed is false, and the waiter wakes all the same: the event says that the status
  // was reported, not that the meeting runs.
  std::thread starter([notifier] { notifier->SetStatus("123456789", false); });
  EXPECT_TRUE(first->WaitFor(10000));
  starter.join();
  notifier->StopWaiting("123456789");
  EXPECT_TRUE(second->IsSignaled());  // still held by the second waiter
  notifier->StopWaiting("123456789");
  // After the last waiter left, the same id must give an unsignaled event. A leftover signal would
  // end the next wait at once.
  TSyncEvent* fresh = notifier->StartWaiting("123456789");
  EXPECT_FALSE(fresh->IsSignaled());
  notifier->StopWaiting("123456789");
  notifier->StopWaiting("123456789");  // one too many: nothing happens
}

}  // namespace
}  // namespace gs
