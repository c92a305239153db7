// A rooms file of any text: the rooms that import are written again and
// read back as the same rooms, their participants never present.
#include <cstdint>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzHarness.h"
#include "im/IMUnit.h"

GS_FUZZ_START_UNITS()

namespace {

// A text as an XML attribute carries it: control characters other than
// tab, LF and CR have no form there and are written as spaces.
std::string AsWritten(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  TXMLObject root;
  if (!root.ParseXML(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  TObjectCollection rooms;
  for (TXMLObject* element : root.Children()) RoomsXML(element, rooms, xadRead);
  for (int32_t i = 0; i < rooms.Count(); ++i) {
    const TRoomData& room = static_cast<TRoomObject*>(rooms.GetObject(i))->Data;
    FUZZ_CHECK(room.JID.size() <= 255 && room.Attrib.Pasword.size() <= 255);
    for (int32_t p = 0; p < room.Participants.Count(); ++p) {
      const auto* participant = static_cast<TParticipant*>(room.Participants.GetObject(p));
      FUZZ_CHECK(participant->NotPresent && participant->Role <= prModerator && participant->Affiliation <= paOwner);
    }
  }
  TXMLObject written;
  RoomsXML(&written, rooms, xadWrite);
  TXMLObject parsed;
  FUZZ_CHECK(parsed.ParseXML(written.XML(false, false, 0)));
  TObjectCollection back;
  RoomsXML(parsed.Child(kRoomsTag), back, xadRead);
  int32_t persistent = 0;
  for (int32_t i = 0; i < rooms.Count(); ++i) {
    const TRoomData& room = static_cast<TRoomObject*>(rooms.GetObject(i))->Data;
    if (!room.Attrib.Persistent) continue;
    FUZZ_CHECK(persistent < back.Count());
    const TRoomData& again = static_cast<TRoomObject*>(back.GetObject(persistent++))->Data;
    FUZZ_CHECK(again.JID == AsWritten(room.JID) && again.Subject == AsWritten(room.Subject));
    FUZZ_CHECK(again.X == AsWritten(room.X));
    FUZZ_CHECK(again.Participants.Count() == room.Participants.Count());
  }
  FUZZ_CHECK(persistent == back.Count());
  rooms.ClearAndFree();
  back.ClearAndFree();
  return 0;
}
