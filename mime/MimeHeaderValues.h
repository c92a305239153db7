// Unit MimeHeaderValues: typed values of the structured headers (content
// type, disposition, transfer encoding, date, priority, address lists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mime/MimeHeaders.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/VclBase.h"

namespace gs {

// Type, boundary, charset and name are kept as fields beside the attribute list. BuildValue writes
// the fields over the attributes of the same name, so change them through the setters here; a
// plain SetAttribute on "charset" would be undone by the next build.
class TContentTypeHeader : public THeaderValue {
public:
  TContentTypeHeader(const std::string& aMimeType, const std::string& aCharset, const std::string& aBoundary,
                     const std::string& aName);
  static TContentTypeHeader* Parse(const std::string& v, TMimePart* o) { return ParseAs<TContentTypeHeader>(v, o); }
  void ParseValue(const std::string& text) override;
  void BuildValue() override;

  // An exact comparison: parsed types are in lower case, so the argument must be too.
  bool MatchMimeType(const std::string& aMimeType) const { return FMimeType == aMimeType; }
  bool MatchMimeMainType(const std::string& aMain) const { return MimeMainType() == aMain; }
  std::string MimeMainType() const;
  std::string MimeSubType() const;
  bool IsTextHtmlPart() const { return MatchMimeType("text/html"); }
  // A missing type counts as plain text, the MIME default.
  bool IsTextPlainPart() const { return FMimeType.empty() || MatchMimeType("text/plain"); }
  // Not const, like SMIMESigned, because reading an attribute may first have to parse the list.
  bool SMIMEEncrypted();
  bool SMIMESigned();

  const std::string& MimeType() const { return FMimeType; }
  void SetMimeType(const std::string& value);
  // Tells the state at the last parse or build, so it does not yet follow a type just set.
  bool IsMultiPart() const { return FIsMultipart; }
  const std::string& Boundary() const { return FBoundary; }
  void SetBoundary(const std::string& value);
  const std::string& Charset() const { return FCharset; }
  void SetCharset(const std::string& value);
  const std::string& Name() const { return FName; }
  void SetName(const std::string& value);

private:
  // Lets ParseAs in the base class reach the private constructor, which makes an empty object for
  // ParseValue to fill.
  friend class THeaderValue;
  explicit TContentTypeHeader(TMimePart* o) : THeaderValue(o) {}
  std::string FMimeType, FBoundary, FCharset, FName;
  bool FIsMultipart = false;
};

// Holds a single keyword and no attributes, so its build replaces the whole text.
class TContentTransferEncodingHeader : public THeaderValue {
public:
  explicit TContentTransferEncodingHeader(TMIMEEncoding aEncoding);
  static TContentTransferEncodingHeader* Parse(const std::string& v, TMimePart* o) {
    return ParseAs<TContentTransferEncodingHeader>(v, o);
  }
  void ParseValue(const std::string& text) override;
  void BuildValue() override;
  TMIMEEncoding Encoding() const { return FEncoding; }
  // Changes only what the header says; the text follows at the next GetValue.
  void SetEncoding(TMIMEEncoding value) {
    FEncoding = value;
    FModified = true;
  }

private:
  friend class THeaderValue;
  explicit TContentTransferEncodingHeader(TMimePart* o) : THeaderValue(o) {}
  // The same value ParseValue falls back to for unknown text.
  TMIMEEncoding FEncoding = me7bit;
};

// As with the content type, the file name is both a field and an attribute, and the field wins
// when the text is built.
class TContentDispositionHeader : public THeaderValue {
public:
  TContentDispositionHeader(const std::string& aType, const std::string& aFileName);
  static TContentDispositionHeader* Parse(const std::string& v, TMimePart* o) {
    return ParseAs<TContentDispositionHeader>(v, o);
  }
  void ParseValue(const std::string& text) override;
  void BuildValue() override;
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& value);
  // Lower case after parsing, but as given by the caller after SetType or the public constructor.
  const std::string& Type_() const { return FType; }
  void SetType(const std::string& value) {
    // The type is written raw at the start of the value, so a line break in it would begin a new
    // header line.
    FType = CutAtLineBreak(value);
    FModified = true;
  }

private:
  friend class THeaderValue;
  explicit TContentDispositionHeader(TMimePart* o) : THeaderValue(o) {}
  std::string FFileName, FType;
};

// Keeps the received text beside the number until a new priority is set.
class TPriorityHeader : public THeaderValue {
public:
  explicit TPriorityHeader(int32_t aPriority);
  static TPriorityHeader* Parse(const std::string& v, TMimePart* o) { return ParseAs<TPriorityHeader>(v, o); }
  void ParseValue(const std::string& text) override;
  void BuildValue() override;
  int32_t Priority() const { return FPriority; }
  void SetPriority(int32_t value) {
    FPriority = value;
    FModified = true;
  }

private:
  friend class THeaderValue;
  explicit TPriorityHeader(TMimePart* o) : THeaderValue(o) {}
  int32_t FPriority = 0;
};

// Stores the moment in UTC and the zone apart from it, so DateUTC values compare directly whatever
// zones they were written in.
class TDateHeader : public THeaderValue {
public:
  // aDate is local time in zone aTZ (minutes east of UTC).
  TDateHeader(TDateTime aDate, int32_t aTZ);
  static TDateHeader* CreateUTC(TDateTime aDateUTC);
  static TDateHeader* Parse(const std::string& v, TMimePart* o) { return ParseAs<TDateHeader>(v, o); }
  void ParseValue(const std::string& text) override;
  void BuildValue() override;
  int32_t TZ() const { return FTZ; }
  TDateTime DateUTC() const { return FDateUTC; }
  void SetDateUTC(TDateTime value);
  // Gives local time: 10:00 UTC with FTZ 120 is 12:00.
  TDateTime GetDate() const { return FDateUTC + FTZ / 1440.0; }
  void SetDate(TDateTime value);

private:
  friend class THeaderValue;
  explicit TDateHeader(TMimePart* o) : THeaderValue(o) {}
  // Zero stands for no date, which is also what a failed parse leaves.
  TDateTime FDateUTC = 0;
  int32_t FTZ = 0;
};

// FName and FEmail are the decoded parts, FValue the text that is written. Both setters rebuild
// FValue from the parts, so the original spelling lasts only until the first edit.
class TRecipientItem : public TRetainableObject {
public:
  TRecipientItem(const std::string& aName, const std::string& aEmail, TMimePart* aOwner,
                 const std::string& aDelimiter);
  static TRecipientItem* Parse(const std::string& aValue, TMimePart* aOwner);

  const std::string& Name() const { return FName; }
  void SetName(const std::string& value);
  const std::string& Email() const { return FEmail; }
  void SetEmail(const std::string& value);
  // May hold a line fold as well as the comma, to keep the layout of a long list.
  const std::string& Delimiter() const { return FDelimiter; }
  std::string Alias() const;
  std::string Domain() const;
  // The item's text, followed by its delimiter unless it is the last.
  std::string Value(bool isLast) const { return isLast ? FValue : FValue + FDelimiter; }
  // Builds from the name and address alone and leaves FValue as it is.
  std::string Formatted() const;

private:
  void ParsePiece(const std::string& piece);
  std::string FName, FEmail, FValue, FDelimiter;
  // Not owned; handed to the decoder, which may need the part's charset for raw 8-bit names.
  TMimePart* FMimeOwner;
};

// The content is in List, not in FValue: GetValue joins the items on each call, so an edit to an
// item shows at once and needs no modified flag.
class TRecipientHeader : public THeaderValue {
public:
  explicit TRecipientHeader(TMimePart* aOwner) : THeaderValue(aOwner) {}
  static TRecipientHeader* Parse(const std::string& aValue, TMimePart* aOwner) {
    return ParseAs<TRecipientHeader>(aValue, aOwner);
  }
  void ParseValue(const std::string& text) override;
  // Folding first turns each line break into a continuation line, so text after it cannot become a
  // header of its own.
  void SetValue(const std::string& text) override { ParseValue(FoldBareLineBreaks(text)); }
  std::string GetValue() override;

  // Takes the item over.
  void Add(TRecipientItem* recipient) { List.emplace_back(recipient); }
  void AddPair(const std::string& aName, const std::string& aEmail);
  // Appends to the recipients already in the list.
  void AddValue(const std::string& aValue) { ParseValue(FoldBareLineBreaks(aValue)); }
  TRecipientItem* AddNew();
  TRecipientItem* First(bool autoCreate);
  int32_t Count() const { return static_cast<int32_t>(List.size()); }
  // A bad index throws std::out_of_range; a negative one becomes a huge size_t and fails the same
  // check.
  TRecipientItem* Item(int32_t i) const { return List.at(static_cast<size_t>(i)).get(); }

  // Owns the items, so pointers from Item, First and AddNew are not for the caller to free.
  std::vector<TRetained<TRecipientItem>> List;

private:
  // Counted by AddPair alone; parsed items and those from Add or AddNew do not move it.
  int32_t FFoldingCounter = 0;
};

}  // namespace gs
