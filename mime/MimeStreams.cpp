#include "mime/MimeStreams.h"

#include <algorithm>

#include "Components/Lib/Base64.h"
#include "Components/Lib/StringUnitText.h"

namespace gs {

// ---- TMimeStream --------------------------------------------------------------

TMimeStream::TMimeStream(TStreamReader* stream, TMIMEEncoding aEncoding, bool aFreeStream)
    : FFreeStream(aFreeStream), FStream(stream), FEncoding(aEncoding), FStart(stream->Position()) {}

TMimeStream::~TMimeStream() {
  if (FFreeStream) delete FStream;
}

bool TMimeStream::InRange() const {
  const int64_t pos = FStream->Position();
  return FStart <= pos && pos <= FEnd;
}

bool TMimeStream::AtEnd() const { return FStream->Eof() || (FEnd != 0 && !InRange()); }

int32_t TMimeStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // Line reads leave bytes buffered ahead of the reader's position; raw
  // reads must start where the reader stands.
  FStream->Seek(0, soCurrent);
  if (FEnd == 0) return FStream->Read(buffer, count);
  if (!InRange()) return 0;
  const int64_t left = FEnd - FStream->Position() + 1;
  return FStream->Read(buffer, static_cast<int32_t>(std::min<int64_t>(count, left)));
}

std::string TMimeStream::ReadDecodedLine() {
  if (AtEnd()) return std::string();
  switch (FEncoding) {
    case meBase64:
    case meUuencode: {
      std::string line = BHelper + Trim(FStream->Readline());
      const size_t rest = line.size() % 4;
      BHelper = line.substr(line.size() - rest);
      line.resize(line.size() - rest);
      return Base64DecodeStr(line, FEncoding == meUuencode);
    }
    case meQuoted: {
      const std::string line = FStream->Readline();
      // The line break is the body's when the window still holds it: more
      // lines follow, or the window ends with it (a body that ends in an
      // empty line).
      const bool more = FEnd == 0 ? !FStream->Eof() : FStream->Position() <= FEnd + 1;
      return QuotedPrintableDecode(line, false, more);
    }
    default:
      return std::string();
  }
}

// ---- TMimeStreamStream --------------------------------------------------------------

void TMimeStreamStream::Rewind() {
  StreamPosition = 0;
  FBuffer.clear();
  FBufferPosition = 1;
  MimeStream->BHelper.clear();
  MimeStream->Stream()->SetPosition((FFlags & msFromHeaders) ? MimeStream->StartPos() : MimeStream->StartBodyPos());
}

int32_t TMimeStreamStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t n;
  const TMIMEEncoding enc = MimeStream->Encoding();
  if ((FFlags & msRaw) || enc == me7bit || enc == me8bit) {
    n = MimeStream->Read(buffer, count);
  } else {
    if (FBufferPosition > static_cast<int32_t>(FBuffer.size())) {
      FBuffer.clear();
      FBufferPosition = 1;
      // A line that decodes to nothing is not the end of the body: a reader
      // takes a read of 0 for the end.
      do {
        FBuffer = MimeStream->ReadDecodedLine();
      } while (FBuffer.empty() && !MimeStream->AtEnd());
    }
    const int32_t avail = static_cast<int32_t>(FBuffer.size()) - FBufferPosition + 1;
    n = std::min(count, avail);
    if (n > 0) std::copy_n(FBuffer.data() + FBufferPosition - 1, n, static_cast<char*>(buffer));
    FBufferPosition += n;
  }
  StreamPosition += n;
  return n;
}

int64_t TMimeStreamStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target;
  if (origin == soBeginning) {
    Rewind();
    target = offset;
  } else {
    if (offset == 0) return StreamPosition;
    target = StreamPosition + offset;
    // A reader over this stream steps back over what it had buffered; only
    // a new pass from the start gets there.
    if (origin == soCurrent && target < StreamPosition) Rewind();
  }
  char scratch[2048];
  while (StreamPosition < target) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(sizeof scratch, target - StreamPosition));
    if (Read(scratch, want) == 0) break;
  }
  return StreamPosition;
}

void TMimeStreamStream::BookmarkSet() {
  Bookmark.Buffer = FBuffer;
  Bookmark.BufferPosition = FBufferPosition;
  Bookmark.StreamPosition = StreamPosition;
  Bookmark.ParentStreamPosition = MimeStream->Stream()->Position();
}

void TMimeStreamStream::BookmarkGoto() {
  FBuffer = Bookmark.Buffer;
  FBufferPosition = Bookmark.BufferPosition;
  StreamPosition = Bookmark.StreamPosition;
  MimeStream->Stream()->SetPosition(Bookmark.ParentStreamPosition);
}

// ---- late streams and marshal readers ----------------------------------------------------

std::unique_ptr<TStream> TMailParserFileLateStream::CreateStream() {
  return std::make_unique<TFileStream>(FFileName, fmOpenRead | fmShareDenyNone);
}

std::string TMarshalStreamReader::GetMarshalType(TMimePart*, std::string& extraASN) {
  extraASN.clear();
  return std::string();
}

}  // namespace gs
