// The AVG adapter: the AVG daemon, reached over TCP with its line protocol.
// Each reply is a status line of three digits, a blank and a text, after any
// number of continuation lines (three digits and "-"); 2xx is success and
// 403 names a virus after the first ":". The daemon's greeting names its
// virus database on its third line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/AVEngineShared.h"

namespace gs {

inline constexpr uint32_t kAVGReplyTimeoutMs = 30000;
inline constexpr size_t kAVGReadChunk = 255;
// A reply longer than this (continuation lines included) is refused.
inline constexpr size_t kAVGReplyMax = 65536;
inline constexpr int32_t kAVGInfectedStatus = 403;

// Collects one reply from what the socket gives, piece by piece.
class TAVGReplyReader {
public:
  explicit TAVGReplyReader(bool KeepRaw = false) : FKeepRaw(KeepRaw) {}

  // Adds a piece; True once the reply is complete: its status line has
  // arrived and nothing after it, or it grew beyond kAVGReplyMax (status 0).
  bool Feed(std::string_view Data);
  bool Complete() const { return FComplete; }
  // The status line's number; 0 until complete.
  int32_t Status() const { return FStatus; }
  // The reply without its leading continuation lines.
  const std::string& Text() const { return FText; }
  // Every byte read (when asked for at construction).
  const std::string& Raw() const { return FRaw; }

private:
  bool FKeepRaw;
  bool FComplete = false;
  int32_t FStatus = 0;
  size_t FTotal = 0;
  std::string FText;
  std::string FRaw;
};

inline bool AVGStatusOK(int32_t Status) { return Status >= 200 && Status <= 299; }
// The virus name of a 403 reply's text: after its first ":", trimmed, or
// "Unknown Virus".
std::string AVGVirusName(const std::string& Text);
// The database version and date of a raw greeting's third line.
void AVGDBInfoFromGreeting(const std::string& Raw, TAVDBInfo& Info);

// The daemon counts as ready from the start until the stop.
void AVGStart();
bool AVGReady();
void AVGStop();
// True when the daemon reports the file. A path the SCAN line cannot carry
// (a double quote, CR, LF or NUL) is not scanned: False with Code 8.
bool AVGScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags, int32_t* Code);
// The database information of the greeting; True when ready (also when the
// daemon cannot be reached).
bool AVGDBInfo(TAVDBInfo& Info);

// The wait for each piece of a reply (tests shorten it); returns the old one.
uint32_t SetAVGReplyTimeout(uint32_t Ms);

}  // namespace gs
