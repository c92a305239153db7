// Attachments stored with an item (names, descriptions and types from
// request parameters of any bytes, contents of any bytes) loaded back into
// an event as its versit export loads them, files with their contents
// embedded and links as their stored address.
// The input is cut at "\n--\n" into parameters and content, twice. Every
// attachment loaded is one that was stored, its content the content stored
// under it (an empty file goes as its WebDAV link, which an import keeps);
// and the calendar written from the event reads back with that event alone,
// holding as many attachments with the same contents.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWVersitAttachments.h"
#include "groupware/records/GroupwareAPI.h"
#include "versit/VersitUnitCalendar.h"

namespace {

// The stored kinds' letters, as the shipped definitions give them.
constexpr const char* kDefinitions =
    "<calendar><codes><ATTACHMENTFILE>F</ATTACHMENTFILE><ATTACHMENTURL>U</ATTACHMENTURL>"
    "<ATTACHMENTPHOTO>P</ATTACHMENTPHOTO></codes></calendar>";

constexpr const char* kGroup = "00000000aaaa";
constexpr const char* kItem = "0123456789ab";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits("UTC");
  gs::fuzz::LoadGroupwareDefinitions(kDefinitions, gs::fuzz::ScratchFolder() + "gw.db;;;;7;3");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 16384) return 0;
  const std::vector<std::string> parts =
      fuzz::CutAtMarks(std::string(reinterpret_cast<const char*>(data), size), 4);
  const std::string root = fuzz::ScratchFolder() + "store/";
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  TGWSessionObject session;
  session.GroupSessions.resize(1);
  TGroupSession& group = session.GroupSessions[0];
  group.GroupID = kGroup;
  group.GroupAttachmentPath = root + kGroup + "/";
  std::multiset<std::string> contents;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string content = parts[i + 1];
    const std::string stored = StoreAttachment(group, kGroup, kItem, parts[i], content, false);
    if (!stored.empty() && stored != "1") contents.insert(parts[i + 1]);
  }

  TvCalendar calendar;
  TvCalendarObject& event = calendar.AddObject(std::make_unique<TvCalendarObject>(&calendar));
  event.Summary = "with attachments";
  LoadVersitAttachments(session, 0, kItem, event.Attachments, nullptr, true);
  const std::string ownerBase = GroupwareAPI().GetWebDAVURL(session.Email, "", "", "", true);
  FUZZ_CHECK(!ownerBase.empty());
  // A file stored twice under one name holds the later content.
  FUZZ_CHECK(event.Attachments.size() <= contents.size());
  for (const TvAttachment& attachment : event.Attachments) {
    FUZZ_CHECK((attachment.ValueType == vtBinary || attachment.ValueType == vtURL) && !attachment.Type_.empty());
    const bool emptyFileLink = attachment.ValueType == vtURL && contents.count(std::string()) > 0 &&
                               attachment.Value.compare(0, ownerBase.size(), ownerBase) == 0;
    FUZZ_CHECK(emptyFileLink || contents.count(attachment.Value) > 0);
  }

  const std::string text = calendar.GetVersit(true);
  TvCalendar back;
  FUZZ_CHECK(back.SetVersit(text));
  FUZZ_CHECK(back.Objects.size() == 1);
  const TvAttachments& read = back.Objects[0]->Attachments;
  FUZZ_CHECK(read.size() == event.Attachments.size());
  for (size_t i = 0; i < read.size(); ++i) FUZZ_CHECK(read[i].Value == event.Attachments[i].Value);
  return 0;
}
