// Meeting items from outside text: the part before the first NUL byte is a
// parameter string from the groupware API, the rest a conference list file.
// An item read from parameters keeps what it read through its own parameter
// string; every meeting listed from the file is written and read back whole.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzHarness.h"
#include "platform/RuntimeFolder.h"
#include "voip/MeetingAPI.h"

namespace {

bool HasControlBytes(const std::string& Text) {
  for (const char c : Text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  // No IM service listens here: the list's commands fail at once.
  gs::SetRuntimeFolder(gs::fuzz::ScratchFolder() + "run");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string params = input.substr(0, cut);
  const std::string file = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  std::unique_ptr<gs::TMeetingItem> item = gs::TMeetingItem::ImportFromParams(params);
  FUZZ_CHECK(item && item->ID.empty() && !item->Started);
  std::unique_ptr<gs::TMeetingItem> again = gs::TMeetingItem::ImportFromParams(item->ExportAsParams("", true));
  FUZZ_CHECK(again->Type_ == item->Type_ && again->Summary == item->Summary && again->Desktop == item->Desktop &&
             again->EventID == item->EventID && again->DTStart == item->DTStart && again->DTEnd == item->DTEnd);

  std::ofstream(gs::ConfigPath() + gs::kConferencesFileName, std::ios::binary | std::ios::trunc) << file;
  gs::TMeetingList list;
  FUZZ_CHECK(gs::TMeetingRequest::ConferenceList(list, false, nullptr));
  for (const auto& listed : list) {
    std::unique_ptr<gs::TXMLObject> written = listed->ExportAsXML("");
    const gs::TXMLObject* event = written->Child("event");
    FUZZ_CHECK(event != nullptr);
    std::unique_ptr<gs::TMeetingItem> read = gs::TMeetingItem::ImportFromXML(*event, true);
    // Control characters have no XML form; the rest must come back.
    FUZZ_CHECK(read->Started == listed->Started && read->StartTime == listed->StartTime);
    for (const auto& [was, is] : {std::pair{listed->ID, read->ID}, std::pair{listed->Summary, read->Summary},
                                  std::pair{listed->Organizer, read->Organizer}})
      if (!HasControlBytes(was)) FUZZ_CHECK(is == was);
    std::string fqdn;
    gs::TMeetingItem::ParseIdFromXML(*event, fqdn);
  }
  // Only nine-digit ids are looked up.
  std::unique_ptr<gs::TMeetingItem> found;
  if (!list.empty() && !gs::IsValidMeetingId(list.front()->ID))
    FUZZ_CHECK(!gs::TMeetingRequest::ConferenceXML(list.front()->ID, gs::xaGet, &found, nullptr));
  return 0;
}
