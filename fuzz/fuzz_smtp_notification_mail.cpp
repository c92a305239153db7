// Notices cut from incoming messages of any bytes: a notification account
// takes a message (any headers, encodings and body) and sends its notices,
// split into numbered parts of the account's size. Every notice is a
// composed message whose envelope and header block stay whole, and the
// incoming message file is never changed.
#include <cstdint>
#include <fstream>
#include <string>

#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzComposedMail.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitNotification.h"

namespace {

std::string gMessage;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  gMessage = gs::fuzz::ScratchFolder() + "incoming.eml";
  gs::fuzz::CatchComposedMail();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two bytes of switches, one of the part size; the rest is the message.
  if (size < 3 || size > 16384) return 0;
  const std::string message(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::ofstream(gMessage, std::ios::binary | std::ios::trunc) << message;

  using namespace gs::NotifyFields;
  gs::TUserSetting a;
  a.Set(gs::TUserSetting::Attribute, gs::aaNotification);
  a.Set(gs::TUserSetting::Alias, "note");
  a.Set(MailAddress, "<pager@remote.net>");
  a.Set(FilterType, gs::ftAll);
  a.Set(SendFrom, (data[0] & 1) != 0);
  a.Set(SendTo, (data[0] & 2) != 0);
  a.Set(SendSubject, (data[0] & 4) != 0);
  a.Set(SendBody, (data[0] & 8) != 0);
  a.Set(SendDateTime, (data[0] & 16) != 0);
  a.Set(SMSIntoSubject, (data[0] & 32) != 0);
  a.Set(SMSSender, static_cast<gs::TListSender>((data[0] >> 6) % 3));
  a.Set(SMSCount, static_cast<uint8_t>(data[1] % 9));
  if (data[1] & 0x10) a.Set(SMSSubject, "Notice");
  if (data[1] & 0x20) a.Set(SMSBody, "Mail arrived");
  a.Set(Size, static_cast<int32_t>(data[2]));

  gs::TSMTPConnection c;
  c.FileName = gMessage;
  c.From = "<ann@remote.net>";
  c.Recipient = "<note@example.org>;";
  c.Recipients = 1;
  const int before = gs::fuzz::ComposedCount();
  FUZZ_CHECK(gs::HandleNotificationMail(c, a, "<note@example.org>"));
  // One notice at the least, and no more than the parts allowed.
  const int sent = gs::fuzz::ComposedCount() - before;
  FUZZ_CHECK(sent >= 1 && sent <= std::max(1, data[1] % 9));
  FUZZ_CHECK(gs::fuzz::FileText(gMessage) == message);
  return 0;
}
