/*
 * Builds and queries a tree of MIME parts, where a part holds its headers, an optional window on
 * its body bytes, and its sub-parts. A part is constructed under its parent, which fixes the root
 * it reports changes to, and is then linked and numbered by AddPart. The typed header accessors go
 * through one template that finds a header or creates it on request. Searches walk the tree depth
 * first with one set of attributes, and the attachment test and the preview are built on them.
 * Header names are spelled with their colon and space, in lookups as in additions.
 */
#include "mime/MimeStructure.h"

#include <ctime>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/iconvunit.h"
#include "mime/MimeUnitText.h"
#include "platform/DateTimeCore.h"
#include "platform/PointerList.h"

namespace gs {

namespace {

// Only ASCII a to z change, by the fixed distance of 32 ('a' 97 becomes 'A' 65); other bytes,
// UTF-8 ones included, pass through whatever the locale.
std::string UpperCopy(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

// ---- TMimePart ------------------------------------------------------------------

TMimePart::TMimePart(TMimePart* aParent)
    : FOwner(aParent ? aParent->FOwner : this), FParent(aParent), FMimeHeaders(new TMimeHeaders()) {}

// Sub-parts go first, while the window and headers of this part still exist.
TMimePart::~TMimePart() {
  FParts.clear();
  FMimeStream.reset();
  FMimeHeaders.reset();
}

// FOwner is not touched here: the part must have been constructed under a parent of this same
// tree, or its change flags go to another root. Sub-parts the part already has keep their old
// levels and ids, so a tree is built from the top down.
void TMimePart::AddPart(TMimePart* part) {
  part->FParent = this;
  part->FLevel = FLevel + 1;
  // Numbers count from 1 and are joined to the parent's id: under a root with an empty id the
  // first part is "1", and a part "2" that already has one sub-part names the next "2.2".
  const std::string number = std::to_string(FParts.size() + 1);
  part->FPartId = FPartId.empty() ? number : FPartId + "." + number;
  FParts.emplace_back(part);
  SetModified(1);
}

// Siblings keep the ids they were given, and the change flag is set even when the part is not
// found among the direct sub-parts.
void TMimePart::DeletePart(TMimePart* part) {
  for (auto it = FParts.begin(); it != FParts.end(); ++it)
    if (it->get() == part) {
      (void)it->release();
      // The pointer was released just before, so erasing the slot does not free the part that the
      // caller now holds.
      FParts.erase(it);
      break;
    }
  SetModified(1);
}

// The index counts from 0, unlike the numbers in part ids; one out of range raises rather than
// giving null.
TMimePart* TMimePart::GetPart(int32_t index) const {
  if (index < 0 || index >= PartCount()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FParts[static_cast<size_t>(index)].get();
}

THeaderValue* TMimePart::AddParseHeader(const std::string& name, const std::string& value) {
  return AddHeaderValue(name, THeaderItem::CreateHeaderValue(name, value, this));
}

// Makes a plain THeaderValue whatever the name is. Under a name with a typed accessor, such as
// "Content-Type: ", that accessor's cast would then give null; use AddHeaderValue with a typed
// value there.
THeaderValue* TMimePart::AddCreateHeader(const std::string& name, const std::string& value) {
  return AddHeaderValue(name, new THeaderValue(value, this));
}

THeaderValue* TMimePart::AddHeaderValue(const std::string& name, THeaderValue* value) {
  FMimeHeaders->AddValue(name, value);
  SetModified(2);
  return value;
}

THeaderValue* TMimePart::AddHeader(THeaderItem* item) {
  FMimeHeaders->Add(item);
  SetModified(2);
  return item->Value();
}

THeaderValue* TMimePart::ReplaceHeader(const std::string& name, THeaderValue* value) {
  // The old header goes first; deleting by name after the addition would hit the new value too.
  DeleteHeaderByName(name);
  return AddHeaderValue(name, value);
}

void TMimePart::DeleteHeaderByName(const std::string& name) {
  FMimeHeaders->Delete(name, true);
  SetModified(2);
}

void TMimePart::DeleteHeader(THeaderItem* item) {
  FMimeHeaders->DeleteObject(item);
  SetModified(2);
}

// Gives null both for a header that is not there and for an empty item list, so callers test the
// result once.
THeaderValue* TMimePart::GetHeaderFirstValue(const std::string& header) const {
  const THeaderItems* items = FMimeHeaders->Get(header);
  const THeaderItem* first = items ? items->GetFirst() : nullptr;
  return first ? first->Value() : nullptr;
}

std::string TMimePart::GetHeaderFirstAnsiString(const std::string& header) const {
  THeaderValue* v = GetHeaderFirstValue(header);
  return v ? v->GetFormatted() : std::string();
}

// A multipart built in memory has no window: no body bytes, and its
// header block exists only in the list.
int64_t TMimePart::BodySize() const {
  // EndPos is the position of the last byte, not the one after it, hence the 1: a body from 100 to
  // 149 has 50 bytes.
  return FMimeStream ? FMimeStream->EndPos() - FMimeStream->StartBodyPos() + 1 : 0;
}

// Without a window the line count is -1, which keeps it apart from a count of 0.
int32_t TMimePart::BodyLines() const { return FMimeStream ? FMimeStream->Lines() : -1; }

// True when the window covers no header bytes: either there is no window or its body starts right
// where it starts.
bool TMimePart::HeadersOutsideStream() const {
  return !FMimeStream || FMimeStream->StartPos() == FMimeStream->StartBodyPos();
}

int64_t TMimePart::Size() const {
  // The header block is then counted from the list, plus 2 bytes for the empty line (CRLF) between
  // headers and body.
  if (HeadersOutsideStream())
    return BodySize() + static_cast<int64_t>(FMimeHeaders->GetAllHeaders().size()) + 2;
  return FMimeStream->EndPos() - FMimeStream->StartPos() + 1;
}

// The argument is a kind, not a flag: kind 2 sets mmRootHeaders (4) when called on the root and
// mmPartHeaders (2) on a part below it. Flags add up on the root until kind 0 clears them, so a
// part header change followed by a new part leaves 3.
void TMimePart::SetModified(int32_t kind) {
  switch (kind) {
    case 0: FOwner->FModified = 0; break;
    case 1: FOwner->FModified |= mmParts; break;
    case 2: FOwner->FModified |= (FOwner == this ? mmRootHeaders : mmPartHeaders); break;
    default: break;
  }
}

// ---- TMailStructure ---------------------------------------------------------------

TMailStructure::TMailStructure(TMimePart* aParent, TContentTypeHeader* aContentType, bool aCreateBasicHeaders)
    : TMimePart(aParent) {
  if (aCreateBasicHeaders) {
    AddCreateHeader("MIME-Version: ", "1.0");
    AddHeaderValue("Date: ", TDateHeader::CreateUTC(UnixSecondsToDateTime(std::time(nullptr))));
  }
  if (aContentType) AddHeaderValue("Content-Type: ", aContentType);
}

template <class T, class Make>
T* TMailStructure::Accessor(const char* name, bool autoCreate, Make make) {
  // An existing header ends the lookup even when its value is of another class: the cast then
  // gives null, also with autoCreate, and no second header of that name is added. Callers that
  // pass true must still allow for null.
  if (THeaderValue* v = GetHeaderFirstValue(name)) return dynamic_cast<T*>(v);
  if (!autoCreate) return nullptr;
  T* created = make();
  AddHeaderValue(name, created);
  return created;
}

// Unlike the other recipient headers, a created From starts with one new entry instead of an empty
// list.
TRecipientHeader* TMailStructure::From(bool autoCreate) {
  return Accessor<TRecipientHeader>("From: ", autoCreate, [this] {
    auto* h = new TRecipientHeader(this);
    h->AddNew();
    return h;
  });
}

#define GS_RECIPIENT_ACCESSOR(method, header)                                                    \
  TRecipientHeader* TMailStructure::method(bool autoCreate) {                                   \
    return Accessor<TRecipientHeader>(header, autoCreate, [this] { return new TRecipientHeader(this); }); \
  }
GS_RECIPIENT_ACCESSOR(ReplyTo, "Reply-To: ")
GS_RECIPIENT_ACCESSOR(To_, "To: ")
GS_RECIPIENT_ACCESSOR(Cc, "Cc: ")
GS_RECIPIENT_ACCESSOR(Bcc, "Bcc: ")
GS_RECIPIENT_ACCESSOR(SMS, "Sms: ")
#undef GS_RECIPIENT_ACCESSOR

THeaderValue* TMailStructure::Subject(bool autoCreate) {
  return Accessor<THeaderValue>("Subject: ", autoCreate, [this] { return new THeaderValue(std::string(), this); });
}

THeaderValue* TMailStructure::InReplyTo(bool autoCreate) {
  return Accessor<THeaderValue>("In-Reply-To: ", autoCreate, [this] { return new THeaderValue(std::string(), this); });
}

THeaderValue* TMailStructure::MessageId(bool autoCreate) {
  return Accessor<THeaderValue>("Message-Id: ", autoCreate, [this] { return new THeaderValue(std::string(), this); });
}

TContentTypeHeader* TMailStructure::ContentType(bool autoCreate) {
  return Accessor<TContentTypeHeader>("Content-Type: ", autoCreate,
                                      [] { return new TContentTypeHeader("", "", "", ""); });
}

TContentTransferEncodingHeader* TMailStructure::ContentTransferEncoding(bool autoCreate) {
  return Accessor<TContentTransferEncodingHeader>("Content-Transfer-Encoding: ", autoCreate,
                                                  [] { return new TContentTransferEncodingHeader(me7bit); });
}

TContentDispositionHeader* TMailStructure::ContentDisposition(bool autoCreate) {
  return Accessor<TContentDispositionHeader>("Content-Disposition: ", autoCreate,
                                             [] { return new TContentDispositionHeader("", ""); });
}

TDateHeader* TMailStructure::Date(bool autoCreate) {
  return Accessor<TDateHeader>("Date: ", autoCreate, [] {
    const TDateTime utc = UnixSecondsToDateTime(std::time(nullptr));
    // The bias is what local time lacks to reach UTC, so the zone is its negative. Dates count in
    // days of 1440 minutes: a zone of 120 moves the UTC time on by 120/1440 day, two hours, and
    // the header stores local time together with its zone.
    const int32_t zone = -LocalBiasMinutesAtUTC(utc);
    return new TDateHeader(utc + zone / 1440.0, zone);
  });
}

TPriorityHeader* TMailStructure::Priority(bool autoCreate) {
  return Accessor<TPriorityHeader>("X-Priority: ", autoCreate, [] { return new TPriorityHeader(3); });
}

TMailStructure* TMailStructure::AddPart(TContentTypeHeader* aContentType) {
  // The constructor takes the root from this part but does not link; the base AddPart then links
  // and numbers the new part. The tree owns it, so the returned pointer is only borrowed.
  auto* part = new TMailStructure(this, aContentType, false);
  TMimePart::AddPart(part);
  return part;
}

TMailStructure* TMailStructure::AddMultiPart(const std::string& aMimeType) {
  return AddPart(new TContentTypeHeader(aMimeType.empty() ? "multipart/mixed" : aMimeType, "", "", ""));
}

TMailStructure* TMailStructure::AddBodyPart(const std::string& aMimeType, TStream* stream,
                                            TMIMEEncoding aStreamEncoding, const std::string& aCharset,
                                            TMIMEEncoding aMimeEncoding, bool aFreeStream) {
  TMailStructure* part = AddPart(new TContentTypeHeader(aMimeType, aCharset, "", ""));
  part->AddHeaderValue("Content-Transfer-Encoding: ", new TContentTransferEncodingHeader(aMimeEncoding));
  part->ReplaceStream(stream, aStreamEncoding, aFreeStream);
  return part;
}

TMailStructure* TMailStructure::AddBodyPartString(const std::string& aMimeType, const std::string& body,
                                                  TMIMEEncoding aStreamEncoding, const std::string& aCharset,
                                                  TMIMEEncoding aMimeEncoding) {
  // The string stream is made here, so the part must own it: hence the final true.
  return AddBodyPart(aMimeType, new TStringStream(body), aStreamEncoding, aCharset, aMimeEncoding, true);
}

TMailStructure* TMailStructure::AddAttachmentPart(const std::string& aMimeType, TStream* stream,
                                                  const std::string& aName, bool aFreeStream,
                                                  const std::string& aContentDisposition) {
  // The name is stored twice, in Content-Type and in Content-Disposition; CheckFindPart looks in
  // the first before the second.
  TMailStructure* part = AddPart(new TContentTypeHeader(aMimeType, "", "", aName));
  part->AddHeaderValue("Content-Transfer-Encoding: ", new TContentTransferEncodingHeader(meBase64));
  part->AddHeaderValue("Content-Disposition: ", new TContentDispositionHeader(aContentDisposition, aName));
  // The stream holds raw bytes, so it is read as 8-bit, while the base64 header set above names
  // the form for writing out.
  part->ReplaceStream(stream, me8bit, aFreeStream);
  return part;
}

void TMailStructure::ReplaceStream(TStream* stream, TMIMEEncoding aEncoding, bool aFreeStream) {
  // The old window is let go before the new one is built, so the new stream must not be one that
  // the old window owns.
  FMimeStream.reset();
  // The window owns its reader; the reader owns the stream when asked to.
  FMimeStream.reset(new TMimeStream(new TStreamReader(stream, aFreeStream), aEncoding, true));
}

// The result tells whether the search is over, not whether this part matched: a match below
// maxCount is collected and still gives false. doExit asks only that the sub-parts of this part be
// passed over; its siblings are still searched.
bool TMailStructure::CheckFindPart(const TMimeFindAttributes& attrib, std::vector<TMailStructure*>& collection,
                                   int32_t maxCount, bool& doExit) {
  doExit = false;
  TContentTypeHeader* ct = ContentType(false);
  if (!ct) {
    // A part without Content-Type is judged by this flag alone, and taking it ends the search
    // whatever maxCount is.
    if (!attrib.MatchNoContentType) return false;
    collection.push_back(this);
    return true;
  }
  // The name in Content-Type wins; the one in Content-Disposition counts only when that header
  // says "attachment".
  std::string fileName = ct->Name();
  if (fileName.empty())
    if (TContentDispositionHeader* cd = ContentDisposition(false); cd && cd->Type_() == "attachment")
      fileName = cd->FileName();
  THeaderValue* contentId = GetHeaderFirstValue("Content-ID: ");
  // Here a named part counts as an attachment. It is passed over itself, but doExit stays false,
  // so its sub-parts are still looked at.
  if (attrib.SkipAttachments && !fileName.empty()) return false;

  // One criterion decides for a part, the first that applies, and the others are not combined with
  // it. With both MatchFileName and MatchMimeType set, a named part is judged by its name alone
  // and an unnamed one without a usable content id criterion by its type.
  bool match;
  if (!attrib.MatchFileName.empty() && !fileName.empty())
    match = RegExMatch(attrib.MatchFileName, fileName, REGEX_CASELESS);
  else if (!attrib.MatchContentID.empty() && contentId)
    match = RegExMatch(attrib.MatchContentID, contentId->GetValue(), REGEX_CASELESS);
  else if (!attrib.MatchMimeType.empty())
    match = RegExMatch(attrib.MatchMimeType, ct->MimeType(), REGEX_CASELESS);
  else
    match = !attrib.PartID.empty() && attrib.PartID == FPartId;

  if (match) {
    collection.push_back(this);
    // A maxCount of 0 sets no limit, so a match never ends the search here.
    return maxCount > 0 && static_cast<int32_t>(collection.size()) >= maxCount;
  }
  if (!attrib.SkipMimeType.empty() && RegExMatch(attrib.SkipMimeType, ct->MimeType(), REGEX_CASELESS))
    doExit = true;
  return false;
}

// Tests this part before its sub-parts, so the collection comes out in document order. New matches
// are appended, and what the vector already holds counts towards maxCount; pass it empty.
bool TMailStructure::FindAllParts(const TMimeFindAttributes& attrib, std::vector<TMailStructure*>& collection,
                                  int32_t maxCount, bool firstLevel) {
  bool doExit = false;
  bool stop = CheckFindPart(attrib, collection, maxCount, doExit);
  if (stop || doExit) return stop;
  for (auto& part : FParts) {
    auto* sub = dynamic_cast<TMailStructure*>(part.get());
    if (sub && (stop = sub->FindAllParts(attrib, collection, maxCount, false))) break;
  }
  // Without a limit the stop flag says little, so the outermost call reports whether anything was
  // collected. With a limit the result means that it was reached: 3 wanted and 2 found gives
  // false, with both in the collection.
  if (firstLevel && maxCount == 0) return !collection.empty();
  return stop;
}

TMailStructure* TMailStructure::FindPart(const TMimeFindAttributes& attrib) {
  std::vector<TMailStructure*> found;
  FindAllParts(attrib, found, 1, true);
  return found.empty() ? nullptr : found.front();
}

// Follows repeated headers of the same name too, and keeps duplicates. The pointers lead into the
// header lists, so they hold only while those headers stay unchanged.
std::vector<TRecipientItem*> TMailStructure::GetAllRecipients() {
  std::vector<TRecipientItem*> all;
  for (const char* name : {"To: ", "Cc: ", "Bcc: "}) {
    const THeaderItems* items = GetHeader(name);
    if (!items) continue;
    for (int32_t i = 0; i < items->Count(); ++i)
      if (auto* list = dynamic_cast<TRecipientHeader*>(items->GetIth(i)->Value()))
        for (auto& item : list->List) all.push_back(item.get());
  }
  return all;
}

bool TMailStructure::HasAttachment() {
  TMimeFindAttributes attrib;
  // The pattern fits any name, and CheckFindPart applies it only to parts that have one, so an
  // inline image with a name counts as well.
  attrib.MatchFileName = ".*";
  return FindPart(attrib) != nullptr;
}

// The window gives the text in the part's charset. Without a Content-Type it is returned
// unconverted; otherwise the result is UTF-8, where "//IGNORE" tells iconv to drop characters it
// cannot convert.
std::string TMailStructure::BodyText(bool convertToPlainIfHtml) {
  if (!FMimeStream) return std::string();
  std::string text;
  FMimeStream->SaveToString(text);
  TContentTypeHeader* ct = ContentType(false);
  if (!ct) return text;
  if (convertToPlainIfHtml && ct->IsTextHtmlPart()) return HTMLToUTF8Text(text, ct->Charset());
  if (ct->Charset() != "utf-8") return IconvConvert(ct->Charset(), "utf-8//IGNORE", text);
  return text;
}

std::string TMailStructure::BodyPreview(int32_t len) {
  TMimeFindAttributes attrib;
  // A simple message may have no Content-Type at all; this lets such a part serve as the text,
  // besides the first plain or HTML part.
  attrib.MatchNoContentType = true;
  attrib.MatchMimeType = "text/(plain|html)";
  TMailStructure* part = FindPart(attrib);
  if (!part) return std::string();
  std::string text = part->BodyText(true);
  // The limit counts bytes, and 0 or less means the whole text. The cut may fall inside a
  // character: "abcd" followed by a two-byte letter, cut at 5, ends in half a letter, so the tail
  // is trimmed afterwards.
  if (len > 0 && text.size() > static_cast<size_t>(len)) {
    text.resize(static_cast<size_t>(len));
    TrimIncompleteUTF8InPlace(text);
  }
  return text;
}

std::string TMailStructure::BodyStructure() {
  // Two spaces of indent for each level: a plain text part "2" right under the root gives three
  // spaces, then "2 TEXT/PLAIN".
  std::string out = std::string(static_cast<size_t>(2 * FLevel), ' ') + " " + FPartId + " ";
  if (TContentTypeHeader* ct = ContentType(false)) {
    out += UpperCopy(ct->MimeMainType()) + "/" + UpperCopy(ct->MimeSubType());
    if (!ct->Name().empty()) out += " \"" + ct->Name() + "\"";
  }
  out += "\r\n";
  for (auto& part : FParts)
    if (auto* sub = dynamic_cast<TMailStructure*>(part.get())) out += sub->BodyStructure();
  return out;
}

bool TMailStructure::IsSigned() {
  TContentTypeHeader* ct = ContentType(false);
  return ct && ct->SMIMESigned();
}

// ---- the charset a part's header values are read in (MimeHeaders.h) ----------------------

std::string MimePartCharset(TMimePart* part) {
  auto charsetOf = [](TMimePart* p) {
    auto* ct = dynamic_cast<TContentTypeHeader*>(p->GetHeaderFirstValue("Content-Type: "));
    return ct ? ct->Charset() : std::string();
  };
  std::string charset = charsetOf(part);
  // Only the root is asked next, not the parents in between, and not again when the part is the
  // root itself. The result stays empty when neither names a charset.
  if (charset.empty() && part->Owner() != part) charset = charsetOf(part->Owner());
  return charset;
}

}  // namespace gs
