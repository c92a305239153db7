// The parts a TNEF decode hangs under its message part: attachments read
// the TNEF data in place through a window, bodies hold their decoded text's
// window over the property value, and a meeting's calendar part.
#include <algorithm>

#include "mime/MimeHeaderValues.h"
#include "mime/MimeStreams.h"
#include "mime/MimeStructure.h"
#include "mime/RTFToolsUnit.h"
#include "mime/TNEFParserCalendar.h"
#include "mime/TNEFParserReader.h"
#include "mime/TNEFParserUnit.h"

namespace gs {

TMailStructure* TTNEFParser::AddTnefPart(const std::string& MimeType) {
  TMailStructure* root = FRebuild ? FScratch.get() : FMsg;
  TMailStructure* part = root->AddPart(new TContentTypeHeader(MimeType, "", "", ""));
  part->SetMimeStream(new TMimeStream(new TTNEFStreamReader(FMsg, FData, false), me8bit, true));
  return part;
}

namespace {

TTNEFStreamReader* ReaderOf(TMailStructure* part) {
  return dynamic_cast<TTNEFStreamReader*>(part->MimeStream()->Stream());
}

}  // namespace

void TTNEFParser::AddAttachmentPart() {
  TMailStructure* part = AddTnefPart("application/octet-stream");
  FCurrentPart = part;
  part->AddHeaderValue("Content-Transfer-Encoding: ", new TContentTransferEncodingHeader(me8bit));
  part->AddHeaderValue("Content-Disposition: ", new TContentDispositionHeader("attachment", ""));
}

void TTNEFParser::SetAttachmentWindow(int64_t Start, uint32_t Length) {
  TMimeStream* window = FCurrentPart->MimeStream();
  window->SetStartPos(Start);
  window->SetStartBodyPos(Start);
  window->SetEndPos(Start + Length - 1);
  if (TTNEFStreamReader* reader = ReaderOf(FCurrentPart)) reader->SetLType(kTNEFRawWindow);
}

void TTNEFParser::ParseAttachData(uint16_t Type, const std::string& Name) {
  if (Type != mtBinary && Type != mtObject) {
    SkipMapiProp(Type, 0x3701);
    return;
  }
  const uint32_t count = ReadDWord();
  TraceFmt("     Found %d %s:", {count, MapiTypeName(Type)});
  if (count == 0) return;
  if (count != 1) throw ETnefNotSupported(kTnefBinaryCountText);
  const uint32_t L = ReadDWord();
  // An object value starts with the 16-byte id of its interface; the data
  // follows (an embedded message is a TNEF stream of its own).
  const uint32_t skip = Type == mtObject ? std::min<uint32_t>(L, 16) : 0;
  // Attachments kept as embedded messages or OLE objects carry their data
  // here and in no data attribute; one that came in a data attribute wins.
  const int64_t start = FPosition + skip;
  // The window is set only over data that is there: a stream that cannot
  // tell its size lets a seek pass its end, so the last byte is read.
  bool present = L > skip;
  if (present) {
    BookmarkSet();
    char last;
    try {
      Skip(L - 1);
      present = ReadRaw(&last, 1) == 1;
    } catch (...) {
      BookmarkRestore();
      throw;
    }
    BookmarkRestore();
  }
  SkipBinary(L);
  TTNEFStreamReader* reader =
      FCurrentPart && FCurrentPart->ContentDisposition(false) ? ReaderOf(FCurrentPart) : nullptr;
  if (reader && reader->LType() != kTNEFRawWindow && present) {
    TraceFmt("     %s: %d bytes of attachment data.", {Name, L - skip});
    SetAttachmentWindow(start, L - skip);
  }
}

void TTNEFParser::AddBodyPart(const std::string& MimeType, const std::string& Name, uint16_t Type) {
  FContentType = MimeType;
  TMailStructure* part = AddTnefPart(MimeType);
  FCurrentPart = part;
  // 8-bit text keeps its bytes; when the stream named its code page the
  // part says so instead of claiming UTF-8.
  part->ContentType(true)->SetCharset(Type == mtString8 && !FCharset.empty() ? FCharset : "utf-8");
  part->AddHeaderValue("Content-Transfer-Encoding: ", new TContentTransferEncodingHeader(me8bit));
  if (TTNEFStreamReader* reader = ReaderOf(part)) reader->SetLType(Type);
  const int64_t start = FPosition;
  FBodyText = Type == mtBinary ? ReadMapiBinaryText(Type, Name) : ReadMapiText(Type, Name);
  if (IsRTF(FBodyText)) {
    if (FBodyText.find("\\fromhtml1") != std::string::npos) {
      FContentType = "text/html";
      part->ContentType(true)->SetMimeType(FContentType);
    }
    FBodyText = RTFToText(FBodyText);
    part->ContentType(true)->SetCharset("utf-8");
  }
  SetPartWindow(part, start, FBodyText);
}

void TTNEFParser::SetPartWindow(TMailStructure* Part, int64_t Start, const std::string& Text) {
  TMimeStream* window = Part->MimeStream();
  window->SetStartPos(Start);
  window->SetStartBodyPos(Start);
  window->SetEndPos(Start + static_cast<int64_t>(Text.size()) - 1);
  window->SetLines(1 + static_cast<int32_t>(std::count(Text.begin(), Text.end(), '\n')));
}

// The calendar part: the meeting's iCalendar text, which its reader rebuilds
// from the whole stream when read.
void TTNEFParser::BuildCalendarPart() {
  if (FMsg->PartCount() == 0) return;
  FCurrentPart = FMsg->Part(0);
  FMeeting->MessageClass = FMessageClass;
  FMeeting->Charset = FCharset;
  // The people are those of the message the TNEF attachment came with.
  auto* outer = dynamic_cast<TMailStructure*>(FMsg->Owner());
  const std::string method = FMeeting->Finish(*FMsg, outer, FBodyText, FContentType);
  FMessageClass = FMeeting->MessageClass;
  FCalendarText = FMeeting->Calendar()->GetVersit();
  if (FRebuild) return;
  if (auto* reader = dynamic_cast<TTNEFStreamReader*>(FCurrentPart->MimeStream()->Stream()))
    reader->SetLType(reader->LType() | kTNEFCalendarBit);
  TContentTypeHeader* contentType = FCurrentPart->ContentType(true);
  contentType->SetMimeType(kTNEFCalendarMimeType);
  if (!method.empty()) contentType->SetAttribute(kTNEFMethodParameter, method);
  SetPartWindow(FCurrentPart, 0, FCalendarText);
  Trace("\r\niCalendar: " + FCalendarText);
}

}  // namespace gs
