/*
 * Checks message files for broken content and rewrites them. MessageFileNeedsRepair scans a file
 * block by block and stops at the first problem; RepairMessageFile pumps a file through
 * TMessageRepairWriter into a new one and takes over its name only when it is complete. The writer
 * is a small state machine: Feed copies plain runs in bulk and passes bytes that need a decision
 * to Step, whose state lasts across calls, so block borders may fall anywhere. Finish has to come
 * last, as it writes what is still held back.
 */
#include "smtp/SMTPUnitRepair.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"

namespace gs {

namespace {

constexpr char kCtrlZ = 26;
constexpr char kLoneDotLine[] = "\r\n.\r\n";
constexpr size_t kLoneDotLength = 5;

struct TFileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

TFilePtr OpenFile(const std::string& name, const char* mode) {
  return TFilePtr(std::fopen(NativePath(name, true).c_str(), mode));
}

// Bytes the fast copy stops at.
struct TSpecialBytes {
  // The dot is not listed: it matters only at a line start, where Feed takes each byte through
  // Step anyway.
  bool Table[256] = {};
  constexpr TSpecialBytes() {
    Table[static_cast<unsigned char>('\r')] = true;
    Table[static_cast<unsigned char>('\n')] = true;
    Table[static_cast<unsigned char>(kCtrlZ)] = true;
  }
};
constexpr TSpecialBytes kSpecial;

// Whether the lone-dot line occurs in Data, a match that ends at Data's end
// not counted when nothing follows (the file's final line). Only matches
// that end after Skip bytes are looked at.
bool FindLoneDot(const char* Data, size_t Length, size_t Skip, bool More) {
  const char* p = Data;
  const char* end = Data + Length;
  while (static_cast<size_t>(end - p) >= kLoneDotLength) {
    const void* found = memmem(p, end - p, kLoneDotLine, kLoneDotLength);
    if (!found) return false;
    const char* at = static_cast<const char*>(found);
    const size_t matchEnd = at - Data + kLoneDotLength;
    if (matchEnd > Skip && (More || matchEnd < Length)) return true;
    // Moves on by one byte and not past the match, since matches can overlap: in "\r\n.\r\n.\r\n"
    // the second one starts at offset 3, inside the first.
    p = at + 1;
  }
  return false;
}

}  // namespace

bool MessageFileNeedsRepair(const TSMTPConnection& Connection, int32_t Flags) {
  if (Flags == 0) return false;
  TFilePtr file = OpenFile(Connection.FileName, "rb");
  if (!file) return false;
  const bool checkMime = (Flags & kRepairNoMimeVersion) == 0;
  TMimeVersionHeaderParser mimeVersion(false);
  std::vector<char> block(kRepairBlockSize);
  // The bytes before the block, for a lone-dot line across the border; the
  // file's start counts as a line start.
  char joined[2 * kLoneDotLength];
  size_t tail = 2;
  std::memcpy(joined, "\r\n", 2);
  int64_t crs = 0, lfs = 0;
  bool ctrlZ = false, nul = false, loneDot = false;
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n == 0) break;
    // Reads one byte ahead to learn whether this is the last block, since a "." line at the very
    // end of the file is allowed.
    const int next = std::fgetc(file.get());
    const bool more = next != EOF;
    if (more) std::ungetc(next, file.get());
    const char* data = block.data();
    if (checkMime && !mimeVersion.HeadersDone()) mimeVersion.Add(data, static_cast<int32_t>(n));
    crs += std::count(data, data + n, '\r');
    lfs += std::count(data, data + n, '\n');
    if (Flags & kRepairCtrlZ) ctrlZ = ctrlZ || std::memchr(data, kCtrlZ, n) != nullptr;
    if (Flags & kRepairNul) nul = nul || std::memchr(data, 0, n) != nullptr;
    if (Flags & kRepairLoneDot) {
      // Four bytes are enough: a match over the border has at least one of its five in the tail.
      const size_t head = std::min(n, kLoneDotLength - 1);
      std::memcpy(joined + tail, data, head);
      // Across the border (only matches that reach into this block), then
      // inside the block.
      loneDot = FindLoneDot(joined, tail + head, tail, more || head < n) || FindLoneDot(data, n, 0, more);
      // Keeps the last four bytes seen. With a tail of 4 and a block of 1 byte, three old bytes
      // move to the front and the new one follows them.
      const size_t keep = std::min(tail + n, kLoneDotLength - 1);
      if (n >= keep) {
        std::memcpy(joined, data + n - keep, keep);
      } else {
        std::memmove(joined, joined + tail + n - keep, keep - n);
        std::memcpy(joined + keep - n, data, n);
      }
      tail = keep;
    }
    // A CR at the block's end may have its LF in the next block, so the counts are left to be
    // compared after that one.
    const bool splitLineEnd = more && data[n - 1] == '\r';
    if (((Flags & kRepairLineEnds) && crs != lfs && !splitLineEnd) || loneDot || ctrlZ || nul ||
        (checkMime && mimeVersion.IncorrectVersionDetected()))
      return true;
    if (!more) break;
  }
  return false;
}

TMessageRepairWriter::TMessageRepairWriter(std::FILE* Out) : FOut(Out), FBuffer(kRepairBlockSize) {}

void TMessageRepairWriter::Flush() {
  if (FLength == 0) return;
  if (!FMimeVersion.HeadersDone()) {
    // While the headers last, the parser may change the buffer and its length, so the length is
    // read back, and a grown buffer is cut to the block size afterwards.
    int32_t length = static_cast<int32_t>(FLength);
    FMimeVersion.Add(FBuffer, length);
    FLength = static_cast<size_t>(length);
  }
  if (std::fwrite(FBuffer.data(), 1, FLength, FOut) != FLength) FFailed = true;
  FLength = 0;
  if (FBuffer.size() > kRepairBlockSize) FBuffer.resize(kRepairBlockSize);
}

void TMessageRepairWriter::PutBytes(const char* Data, size_t Length) {
  while (Length > 0) {
    const size_t room = std::min(Length, kRepairBlockSize - FLength);
    std::memcpy(FBuffer.data() + FLength, Data, room);
    FLength += room;
    Data += room;
    Length -= room;
    if (FLength >= kRepairBlockSize) Flush();
  }
}

// One byte that is not plain text in the middle of a line.
void TMessageRepairWriter::Step(char C) {
  if (FDotLinePending) {
    // More data follows a "." line: it is stuffed.
    PutBytes("..\r\n", 4);
    FDotLinePending = false;
    FAtLineStart = true;
  }
  if (C == '\r') {
    // A CR before this one had no LF: it goes.
    FPendingCR = true;
    return;
  }
  FPendingCR = false;
  if (C == '\n') {
    // A line holding just "." cannot be written yet, because its form depends on whether data
    // follows: "\r\n.\r\na" gives "\r\n..\r\na", while at the end of the file the dot stays
    // single.
    if (FHeldDot) {
      FHeldDot = false;
      FDotLinePending = true;
      return;
    }
    // A CR is not written when it arrives, so this is the line's only one: "a\nb" and "a\r\nb"
    // both give "a\r\nb", and "a\rb" gives "ab".
    Put('\r');
    Put('\n');
    FAtLineStart = true;
    return;
  }
  if (FHeldDot) {
    Put('.');
    FHeldDot = false;
  } else if (FAtLineStart && C == '.') {
    FHeldDot = true;
    FAtLineStart = false;
    return;
  }
  FAtLineStart = false;
  Put(C == kCtrlZ ? ' ' : C);
}

bool TMessageRepairWriter::Feed(const char* Data, size_t Length) {
  const char* p = Data;
  const char* end = Data + Length;
  while (p < end) {
    if (FPendingCR || FHeldDot || FDotLinePending || FAtLineStart) {
      Step(*p++);
      continue;
    }
    const char* run = p;
    while (p < end && !kSpecial.Table[static_cast<unsigned char>(*p)]) ++p;
    PutBytes(run, p - run);
    if (p < end) Step(*p++);
  }
  return !FFailed;
}

bool TMessageRepairWriter::Finish() {
  // A CR at the very end has no LF: it goes.
  FPendingCR = false;
  if (FHeldDot) Put('.');
  // The final "." line stays single.
  if (FDotLinePending) PutBytes(".\r\n", 3);
  FHeldDot = FDotLinePending = false;
  Flush();
  return !FFailed && std::fflush(FOut) == 0;
}

bool RepairMessageFile(std::string& FileName) {
  TFilePtr in = OpenFile(FileName, "rb");
  if (!in) return false;
  const std::string repaired = ServiceTempFileName(".tmp", false);
  TFilePtr out = OpenFile(repaired, "wb");
  if (!out) {
    ForceDirectory(repaired.substr(0, repaired.find_last_of('/') + 1), true);
    out = OpenFile(repaired, "wb");
  }
  if (!out) return false;
  bool written = true;
  {
    TMessageRepairWriter writer(out.get());
    std::vector<char> block(kRepairBlockSize);
    size_t n;
    while (written && (n = std::fread(block.data(), 1, block.size(), in.get())) > 0)
      written = writer.Feed(block.data(), n);
    // Finish runs only after reading ended without an error; the writer has no destructor that
    // would flush the rest.
    written = written && !std::ferror(in.get()) && writer.Finish();
  }
  // release() keeps the closer from closing the file twice, and fclose stands first so that it
  // runs even after a failure; it can still report a last write error.
  written = std::fclose(out.release()) == 0 && written;
  in.reset();
  if (!written) {
    DeleteFileUtf8(repaired, true);
    return false;
  }
  DeleteFileUtf8(FileName, true);
  FileName = repaired;
  return true;
}

}  // namespace gs
