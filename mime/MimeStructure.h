// Unit MimeStructure: the MIME part tree: parts with their headers, body
// windows and sub-parts, typed header accessors, part builders, search by
// type, file name, content id or part id, body text and preview.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mime/MimeHeaderValues.h"
#include "mime/MimeHeaders.h"
#include "mime/MimeStreams.h"

namespace gs {

// Change flags kept on the root.
constexpr int32_t mmParts = 1;
constexpr int32_t mmPartHeaders = 2;
constexpr int32_t mmRootHeaders = 4;

class TMimePart : public TRetainableObject {
public:
  explicit TMimePart(TMimePart* aParent);
  ~TMimePart() override;

  TMimePart* Owner() const { return FOwner; }
  TMimePart* Parent() const { return FParent; }
  int32_t Level() const { return FLevel; }
  const std::string& PartId() const { return FPartId; }
  void SetPartId(const std::string& id) { FPartId = id; }
  int32_t Modified() const { return FModified; }
  TMimeHeaders* Headers() const { return FMimeHeaders.get(); }
  TMimeStream* MimeStream() const { return FMimeStream.get(); }
  // Takes the window over (releasing the old one).
  void SetMimeStream(TMimeStream* stream) { FMimeStream.reset(stream); }
  const std::string& BodyHash() const { return FBodyHash; }
  void SetBodyHash(const std::string& hash) { FBodyHash = hash; }

  // Takes the part over and numbers it.
  void AddPart(TMimePart* part);
  // Unlinks the part; the caller takes it over.
  void DeletePart(TMimePart* part);
  TMimePart* GetPart(int32_t index) const;
  int32_t PartCount() const { return static_cast<int32_t>(FParts.size()); }

  THeaderValue* AddParseHeader(const std::string& name, const std::string& value);
  THeaderValue* AddCreateHeader(const std::string& name, const std::string& value);
  // Take the value (item) over.
  THeaderValue* AddHeaderValue(const std::string& name, THeaderValue* value);
  THeaderValue* AddHeader(THeaderItem* item);
  THeaderValue* ReplaceHeader(const std::string& name, THeaderValue* value);
  void DeleteHeaderByName(const std::string& name);
  void DeleteHeader(THeaderItem* item);
  THeaderItems* GetHeader(const std::string& header) const { return FMimeHeaders->Get(header); }
  THeaderValue* GetHeaderFirstValue(const std::string& header) const;
  std::string GetHeaderFirstAnsiString(const std::string& header) const;
  const std::vector<TRetained<THeaderItem>>& HeadersList() const { return FMimeHeaders->GetHeadersList(); }
  THeaderItems* HeadersIterator() const { return FMimeHeaders->GetIterator(); }

  int64_t BodySize() const;
  int32_t BodyLines() const;
  int64_t Size() const;
  bool HeadersOutsideStream() const;
  // 0 clears the root's flags; 1 marks parts changed; 2 marks headers changed.
  void SetModified(int32_t kind);

protected:
  TMimePart* FOwner;
  TMimePart* FParent;
  int32_t FLevel = 0;
  std::string FPartId;
  int32_t FModified = 0;
  TRetained<TMimeHeaders> FMimeHeaders;
  std::vector<TRetained<TMimePart>> FParts;
  TRetained<TMimeStream> FMimeStream;
  std::string FBodyHash;
};

class TMimeFindAttributes : public TObject {
public:
  bool MatchNoContentType = false;
  std::string MatchMimeType;
  std::string SkipMimeType;
  bool SkipAttachments = false;
  std::string MatchFileName;
  std::string MatchContentID;
  std::string PartID;
};

class TMailStructure : public TMimePart {
public:
  // A root; takes aContentType over.
  explicit TMailStructure(TContentTypeHeader* aContentType = nullptr, bool aCreateBasicHeaders = false)
      : TMailStructure(nullptr, aContentType, aCreateBasicHeaders) {}
  // A part under aParent (not linked: AddPart does that).
  TMailStructure(TMimePart* aParent, TContentTypeHeader* aContentType, bool aCreateBasicHeaders);

  const std::string& BodyPrefix() const { return FBodyPrefix; }
  void SetBodyPrefix(const std::string& value) { FBodyPrefix = value; }

  TRecipientHeader* From(bool autoCreate);
  TRecipientHeader* ReplyTo(bool autoCreate);
  TRecipientHeader* To_(bool autoCreate);
  TRecipientHeader* Cc(bool autoCreate);
  TRecipientHeader* Bcc(bool autoCreate);
  TRecipientHeader* SMS(bool autoCreate);
  THeaderValue* Subject(bool autoCreate);
  TContentTypeHeader* ContentType(bool autoCreate);
  TContentTransferEncodingHeader* ContentTransferEncoding(bool autoCreate);
  TContentDispositionHeader* ContentDisposition(bool autoCreate);
  TDateHeader* Date(bool autoCreate);
  THeaderValue* InReplyTo(bool autoCreate);
  THeaderValue* MessageId(bool autoCreate);
  TPriorityHeader* Priority(bool autoCreate);

  using TMimePart::AddPart;
  TMailStructure* AddPart(TContentTypeHeader* aContentType);
  TMailStructure* AddMultiPart(const std::string& aMimeType);
  // The part reads stream (owned when aFreeStream) holding bytes in
  // aStreamEncoding; it is written out in aMimeEncoding.
  TMailStructure* AddBodyPart(const std::string& aMimeType, TStream* stream, TMIMEEncoding aStreamEncoding,
                              const std::string& aCharset, TMIMEEncoding aMimeEncoding, bool aFreeStream);
  TMailStructure* AddBodyPartString(const std::string& aMimeType, const std::string& body,
                                    TMIMEEncoding aStreamEncoding, const std::string& aCharset,
                                    TMIMEEncoding aMimeEncoding);
  TMailStructure* AddAttachmentPart(const std::string& aMimeType, TStream* stream, const std::string& aName,
                                    bool aFreeStream, const std::string& aContentDisposition);
  void ReplaceStream(TStream* stream, TMIMEEncoding aEncoding, bool aFreeStream);

  bool CheckFindPart(const TMimeFindAttributes& attrib, std::vector<TMailStructure*>& collection, int32_t maxCount,
                     bool& doExit);
  bool FindAllParts(const TMimeFindAttributes& attrib, std::vector<TMailStructure*>& collection, int32_t maxCount,
                    bool firstLevel = true);
  TMailStructure* FindPart(const TMimeFindAttributes& attrib);
  // Not owned by the vector.
  std::vector<TRecipientItem*> GetAllRecipients();
  bool HasAttachment();
  std::string BodyText(bool convertToPlainIfHtml);
  std::string BodyPreview(int32_t len);
  std::string BodyStructure();
  bool IsSigned();

  // Message writer.
  void Save(TStream& aStream, bool skipHeader);
  void SaveToFile(const std::string& fileName, bool skipHeader);
  void SaveToString(std::string& aStr, bool skipHeader);
  // The part's bytes as they stand in its source; aLength 0 means all.
  void CopyToStream(TStream& dStream, int64_t aOffsetStart, int64_t aLength, bool aBodyOnly);

  // Administrator texts around the bodies: merged into the first plain and
  // HTML parts, or, for a root with Content-Disposition, a new
  // multipart/mixed root around the message (returned; it owns Mail).
  // Streams are UTF-8 text, each may be null; taken over when aFreeStream.
  static TMailStructure* AddHeaderFooter(TMailStructure* Mail, TStream* ATextHeader, TStream* AHtmlHeader,
                                         TStream* ATextFooter, TStream* AHtmlFooter, TStream* ATextToptext,
                                         TStream* AHtmlTopText, bool AFreeStream);
  static TMailStructure* InsertHeaderFooter(TMailStructure* Mail, TStream* ATextHeader, TStream* AHtmlHeader,
                                            TStream* ATextFooter, TStream* AHtmlFooter, TStream* ATextToptext,
                                            TStream* AHtmlTopText, bool AFreeStream);
  void AddPartHeaderFooter(TStream* AHeader, TStream* AFooter, TStream* ATopText, bool IsHtml);

  // The tree without its bodies: shape, headers and body windows.
  std::string Marshal();
  // The tree of a Marshal record over the message in stream (owned when
  // aFreeStream, even when this raises). With skipHeader the stream holds
  // the message without its header block.
  static TMailStructure* Unmarshal(const std::string& data, TStream* stream, bool skipHeader, bool aFreeStream);
  static TMailStructure* UnmarshalFile(const std::string& data, const std::string& fileName, bool skipHeader);

  TMailStructure* Part(int32_t index) const { return static_cast<TMailStructure*>(GetPart(index)); }

  // For callers that share one structure between threads; the model never
  // takes it.
  std::recursive_mutex CS;

  // A part whose body is written and read as it stands, whatever its type
  // says (a multipart nested too deep to be taken apart).
  bool OpaqueBody() const { return FOpaqueBody; }

protected:
  std::string FBodyPrefix;
  bool FOpaqueBody = false;

private:
  void SaveTo(TStreamWriter& writer, bool skipHeader);
  std::string MarshalPart(bool withHash);
  void UnmarshalPart(TASN1Class& asn, TStreamReader* reader, bool skipHeader, bool ownReader, bool readHash);
  template <class T, class Make>
  T* Accessor(const char* name, bool autoCreate, Make make);
};

}  // namespace gs
