// The header reads of the mail the server sends back about a message of any
// bytes: the autoresponder's reply, return receipt and size notice (Subject,
// Precedence, Auto-Submitted, Return-Receipt-To, the addresses it was sent
// to) and the delivery status notification (Original-Envelope-Id, the
// references, the returned part as RET asks). Each answer is a composed
// message whose envelope and header block stay whole; a report goes to a
// sender that has an address, and the message file is never changed.
#include <cstdint>
#include <fstream>
#include <string>

#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzComposedMail.h"
#include "fuzz/FuzzHarness.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitAutorespond.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitDSN.h"

namespace {

std::string gMessage;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnitsWithScratchConfig("UTC");
  const std::string& scratch = gs::fuzz::ScratchFolder();
  gs::MailServer().Set(gs::TMailServer::MailPath, scratch + "mail/");
  gs::PublishMailServerSettings();
  gMessage = scratch + "incoming.eml";
  gs::fuzz::CatchComposedMail();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte of switches; the rest is the message.
  if (size < 1 || size > 16384) return 0;
  const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::ofstream(gMessage, std::ios::binary | std::ios::trunc) << message;
  const uint8_t switches = data[0];

  gs::TSMTPConnection c;
  c.FileName = gMessage;
  c.From = "<ann@remote.net>";
  c.Recipient = "<bob@example.org>;<carl@example.org>;";
  c.Recipients = 2;
  static const char* const kRet[] = {"", "HDRS", "FULL", "full"};
  c.RET = kRet[(switches >> 2) & 3];
  if (switches & 0x10) c.ENVID = "QQ314159";

  if (switches & 1) {
    const int before = gs::fuzz::ComposedCount();
    gs::SendDSN(c, (switches >> 5) % 4, "bob@example.org", "mx.remote.net", switches & 2 ? "Extra" : "");
    FUZZ_CHECK(gs::fuzz::ComposedCount() == before + 1);
  } else {
    gs::TUserSetting account;
    account.Set(gs::TUserSetting::Attribute, gs::aaUser);
    account.Set(gs::TUserSetting::Alias, "bob");
    account.Set(gs::UserFields::MailBoxPath, "example.org/bob/");
    account.Set(gs::UserFields::Respond, static_cast<uint8_t>(gs::rAll));
    account.Set(gs::UserFields::RespondOnlyIfToMe, (switches & 2) != 0);
    gs::Autorespond(c, account, switches & 0x20 ? gs::kRespondSizeNotice : gs::kRespondReply, "<bob@example.org>");
  }
  FUZZ_CHECK(gs::fuzz::FileText(gMessage) == message);
  return 0;
}
