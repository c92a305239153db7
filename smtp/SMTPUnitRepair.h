// Part of unit SMTPUnit; include SMTPUnit.h.
// Finding and repairing broken message files: line ends that are not CR LF,
// Ctrl-Z and NUL bytes, a lone "." line inside the data and a malformed
// "MIME-Version:" header. Files are streamed in blocks of kRepairBlockSize.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "smtp/SMTPUnitMimeVersion.h"

namespace gs {

struct TSMTPConnection;

inline constexpr size_t kRepairBlockSize = 20480;

// Problems the detector looks for.
inline constexpr int32_t kRepairLineEnds = 1;      // CR and LF counts differ
inline constexpr int32_t kRepairLoneDot = 2;       // a "." line before the end
inline constexpr int32_t kRepairCtrlZ = 4;         // a Ctrl-Z byte
inline constexpr int32_t kRepairNul = 8;           // a NUL byte
inline constexpr int32_t kRepairNoMimeVersion = 128;  // skip the MIME-Version check

// True when the message file holds one of the problems Flags selects, or
// (unless kRepairNoMimeVersion) a MIME-Version header whose value is not
// "1.0". Flags 0, or a file that cannot be read: False.
bool MessageFileNeedsRepair(const TSMTPConnection& Connection, int32_t Flags);

// Writes a repaired copy of FileName to a new temporary file, deletes the
// old file and names the new one in FileName. On failure FileName and its
// file stay as they were and the result is False.
bool RepairMessageFile(std::string& FileName);

// The repair as a stream: Feed the file's bytes in any blocks, then Finish;
// the repaired bytes go to Out in blocks of kRepairBlockSize. Bare CRs go,
// bare LFs get their CR, Ctrl-Z becomes a blank, a "." line with data after
// it becomes "..", and a short MIME-Version value in the headers " 1.0".
class TMessageRepairWriter {
public:
  explicit TMessageRepairWriter(std::FILE* Out);
  bool Feed(const char* Data, size_t Length);
  bool Finish();

private:
  void Put(char C) {
    FBuffer[FLength++] = C;
    if (FLength >= kRepairBlockSize) Flush();
  }
  void PutBytes(const char* Data, size_t Length);
  void Step(char C);
  void Flush();

  std::FILE* FOut;
  std::vector<char> FBuffer;
  size_t FLength = 0;
  TMimeVersionHeaderParser FMimeVersion{true};
  bool FPendingCR = false;
  bool FAtLineStart = true;
  bool FHeldDot = false;
  bool FDotLinePending = false;
  bool FFailed = false;
};

}  // namespace gs
