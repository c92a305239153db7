// The stored public block of a queued message from outside bytes: the first
// half of the input is read as the stored text, the second as a raw block
// image. Every text field stays within its capacity, and a record packs to
// a block that reads back to the same block.
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "smtp/SMTPUnit.h"

GS_FUZZ_START_UNITS()

namespace {

void CheckRecord(const gs::TSMTPConnection& c) {
  FUZZ_CHECK(c.Host.size() <= 63 && c.TimeStamp.size() <= 63 && c.Dummy.size() <= 63 &&
             c.MatchingFilter.size() <= 63);
  FUZZ_CHECK(c.MsgID.size() <= 31 && c.OriginalMsgID.size() <= 31);
  FUZZ_CHECK(c.RemoveAddressFile.size() <= 127 && c.LocalAddress.size() <= 127);
  FUZZ_CHECK(c.From.size() <= 255 && c.LocalUserEmail.size() <= 255 && c.MIMEFrom.size() <= 255 &&
             c.SenderMailbox.size() <= 255 && c.SenderMailboxForwardTo.size() <= 255);
  const gs::TSMTPPublicBlock block = gs::PackPublicBlock(c);
  gs::TSMTPConnection again;
  gs::UnpackPublicBlock(again, block.Bytes());
  FUZZ_CHECK(gs::PackPublicBlock(again).Bytes() == block.Bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t half = size / 2;

  gs::TSMTPConnection stored;
  stored.Recipient = "<kept@example.org>;";
  gs::LoadPublicBlock(stored, input.substr(0, half));
  FUZZ_CHECK(stored.Recipient == "<kept@example.org>;");
  CheckRecord(stored);

  gs::TSMTPConnection raw;
  gs::UnpackPublicBlock(raw, std::string_view(input).substr(half));
  CheckRecord(raw);
  return 0;
}
