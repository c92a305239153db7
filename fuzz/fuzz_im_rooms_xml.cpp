// A rooms file of any text: the rooms that import are written again and
// read back as the same rooms, their participants never present.
#include <cstdint>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "fuzz/FuzzHarness.h"
#include "im/IMUnit.h"

GS_FUZZ_START_UNITS()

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
    FUZZ_CHECK(again.JID == room.JID && again.Subject == room.Subject && again.X == room.X);
    FUZZ_CHECK(again.Participants.Count() == room.Participants.Count());
  }
  FUZZ_CHECK(persistent == back.Count());
  rooms.ClearAndFree();
  back.ClearAndFree();
  return 0;
}
