// Unit MimeStreams: the body window of a MIME part over the message's shared
// reader, a read-only stream of a window's body (decoded or raw), late file
// streams and the readers that marshalled structures recreate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/StreamTools.h"
#include "Components/Lib/TypesUnit.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/Streams.h"

namespace gs {

class TMimePart;
class TMailStructure;
class TASN1Class;

// A part's header start, body start and body end in a reader, and the
// encoding of the body bytes. Nothing is copied; every read moves the reader.
class TMimeStream : public TRetainableObject {
public:
  TMimeStream(TStreamReader* stream, TMIMEEncoding aEncoding, bool aFreeStream);
  ~TMimeStream() override;

  void MarkBody() { FStartBody = FStream->Position(); }
  void MarkEnd() { FEnd = FStream->Position() - 1; }
  void SeekBody() { FStream->SetPosition(FStartBody); }
  void SeekStart() { FStream->SetPosition(FStart); }
  bool InRange() const;
  // The reader is at its end or has left the window.
  bool AtEnd() const;
  // Raw body bytes, never past the end mark.
  int32_t Read(void* buffer, int32_t count);
  std::string ReadLine() { return FStream->Readline(); }
  // One line of a Base64, uuencoded or quoted-printable body, decoded.
  std::string ReadDecodedLine();

  // Writes the window from the reader's position converted to destEncoding.
  void Save(TStream& dStream, TMIMEEncoding destEncoding);
  void SaveToFile(const std::string& fileName);
  void SaveToString(std::string& str);

  TStreamReader* Stream() const { return FStream; }
  TMIMEEncoding Encoding() const { return FEncoding; }
  void SetEncoding(TMIMEEncoding value) { FEncoding = value; }
  int64_t StartPos() const { return FStart; }
  void SetStartPos(int64_t v) { FStart = v; }
  int64_t StartBodyPos() const { return FStartBody; }
  void SetStartBodyPos(int64_t v) { FStartBody = v; }
  int64_t EndPos() const { return FEnd; }
  void SetEndPos(int64_t v) { FEnd = v; }
  int32_t Lines() const { return FLines; }
  void SetLines(int32_t v) { FLines = v; }

  std::string BHelper;

private:
  bool FFreeStream;
  TStreamReader* FStream;
  TMIMEEncoding FEncoding;
  int64_t FStart;
  int64_t FStartBody = 0;
  int64_t FEnd = 0;
  int32_t FLines = -1;
};

// Read-only stream of a window's body (or, with flag 2, of the whole part),
// decoded unless flag 1 asks for the raw bytes.
class TMimeStreamStream : public TStream {
public:
  static constexpr int32_t msRaw = 1;
  static constexpr int32_t msFromHeaders = 2;

  TMimeStreamStream(TMimeStream* aMimeStream, int32_t aFlags) : MimeStream(aMimeStream), FFlags(aFlags) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void BookmarkSet();
  void BookmarkGoto();

  TMimeStream* MimeStream;

private:
  void Rewind();
  struct TBookmark {
    std::string Buffer;
    int32_t BufferPosition = 1;
    int64_t StreamPosition = 0;
    int64_t ParentStreamPosition = 0;
  };
  int32_t FFlags;
  int64_t StreamPosition = 0;
  std::string FBuffer;
  int32_t FBufferPosition = 1;
  TBookmark Bookmark;
};

// Opens its real stream when first read: the message file of an
// unmarshalled structure.
class TMailParserLateStream : public TLateStream {
public:
  TMailStructure* MimePart() const { return FMimePart; }
  void SetMimePart(TMailStructure* part) { FMimePart = part; }

private:
  TMailStructure* FMimePart = nullptr;
};

class TMailParserFileLateStream : public TMailParserLateStream {
public:
  explicit TMailParserFileLateStream(std::string aFileName) : FFileName(std::move(aFileName)) {}

protected:
  std::unique_ptr<TStream> CreateStream() override;

private:
  std::string FFileName;
};

// A reader that can say how a serialised structure recreates it.
class TMarshalStreamReader : public TStreamReader {
public:
  using TStreamReader::TStreamReader;
  // The reader kind for the window of aOwner ("" for the message's own).
  virtual std::string GetMarshalType(TMimePart* aOwner, std::string& extraASN);
};

// The reader of a nested message, over the decoded body of its
// "message/rfc822" part. Its marshal side (GetMarshalType, MarshalCreate)
// is defined with the marshalling of the part tree, MimeMarshal.cpp.
class TRFC822StreamReader : public TMarshalStreamReader {
public:
  using TMarshalStreamReader::TMarshalStreamReader;
  std::string GetMarshalType(TMimePart* aOwner, std::string& extraASN) override;
  // A reader over the decoded body of aOwner's parent, owning that stream.
  static TRFC822StreamReader* MarshalCreate(TMimePart* aOwner, TASN1Class& asn);
};

// The reader of a window marshalled with the kind "T" (it reads its own
// extra elements); filled in by the TNEF unit at start-up, empty until then.
using TTNEFMarshalCreate = TStreamReader* (*)(TMimePart* aOwner, TASN1Class& asn);
extern TTNEFMarshalCreate TNEFReaderMarshalCreate;

}  // namespace gs
