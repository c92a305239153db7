/*
 * Writes a file item as a "File" element and reads one back, with the same child names on both
 * sides. The note supplies name, description, categories and dates, and its first attachment
 * supplies type and content. The "enc" attribute of the body tells the reader whether to decode
 * the text or take it as it stands.
 */
#include "versit/FileItems.h"

#include "Components/Lib/Base64.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"

namespace gs {

namespace {

constexpr char kFileElement[] = "File";
constexpr char kBodyElement[] = "body";
constexpr char kEncodingAttribute[] = "enc";
constexpr char kBase64Encoding[] = "base64";
constexpr char kLinkEncoding[] = "webdav";

std::string DateText(TDateTime value) { return DateTimeToVersit(value, vkDateTime, tfUTC); }

std::string ChildText(const TXMLObject* element, const char* name) {
  return XMLChildValue(element, name, xetXML, std::string(), false);
}

}  // namespace

std::string FileNoteToXML(const TvNote& Note, int32_t Options, const TReminderCallbackData* Data) {
  TXMLObject doc;
  TXMLObject* file = doc.AddChild(kFileElement, std::string());
  // Further attachments are not written. Without one, the size and content type are left out, and
  // so is a Base64 body.
  const TvAttachment* attachment = Note.Attachments.empty() ? nullptr : &Note.Attachments.front();
  file->AddChild("sensitivity", std::to_string(ClassToSensitivity(Note.Class_)));
  file->AddChild("name", Note.Summary);
  file->AddChild("created", DateText(Note.Created));
  file->AddChild("modified", DateText(Note.Modified));
  // Counts the raw bytes, not the encoded text: three bytes give size 3 but a body of four
  // characters.
  if (attachment) file->AddChild("size", std::to_string(attachment->Value.size()));
  file->AddChild("description", Note.Body);
  file->AddChild("categories", Note.Categories);
  if (attachment) file->AddChild("contenttype", attachment->Type_);
  // The link option takes precedence over an attachment: without Data there is no body at all,
  // even if the bytes are at hand.
  if (Options & easFileLink) {
    if (Data) file->AddChild(kBodyElement, Data->AttachmentURL)->AddAttribute(kEncodingAttribute, kLinkEncoding);
  } else if (attachment) {
    file->AddChild(kBodyElement, Base64EncodeStr(attachment->Value))->AddAttribute(kEncodingAttribute, kBase64Encoding);
  }
  std::string xml = doc.XML(true, false, 0);
  RecodeInvalidUTF8(xml);  // a name or description of an old writer keeps its code-page bytes
  return xml;
}

std::unique_ptr<TvNote> XMLToFileNote(const std::string& XML) {
  auto note = std::make_unique<TvNote>();
  TXMLObject doc;
  const TXMLObject* file = ParseEASItem(XML, note->Limits.MaxValueLength, doc);
  // The caller gets a note without attachments here, not a null pointer.
  if (!file) return note;
  note->Class_ = SensitivityToClass(AnsiToInt(ChildText(file, "sensitivity")));
  note->Created = VersitToDateTime(ChildText(file, "created"), vkDateTime);
  note->Modified = VersitToDateTime(ChildText(file, "modified"), vkDateTime);
  note->Summary = ChildText(file, "name");
  note->Body = ChildText(file, "description");
  note->Categories = ChildText(file, "categories");
  // Added before the body is looked for, so an element without a body still yields an attachment
  // with its name and type.
  TvAttachment& attachment = note->Attachments.emplace_back();
  attachment.Name = note->Summary;
  attachment.Type_ = ChildText(file, "contenttype");
  if (const TXMLObject* body = file->Child(kBodyElement)) {
    const std::string text = body->Value(xetXML);
    // Only the exact value "base64" is decoded; under another encoding, "webdav" included, or
    // none, the text itself becomes the value.
    attachment.Value = body->Attribute(kEncodingAttribute) == kBase64Encoding
                           ? DecodeBase64Bounded(text, note->Limits.MaxBinarySize)
                           : text;
    attachment.ValueType = vtBinary;
    // Counts the decoded bytes: the body "AAEC" gives 3. A body refused for its size gives 0.
    attachment.Size = static_cast<int64_t>(attachment.Value.size());
  }
  return note;
}

}  // namespace gs
