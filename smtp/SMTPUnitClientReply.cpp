#include "smtp/SMTPUnitClientReply.h"

namespace gs {

TSMTPReplyReader::TState TSMTPReplyReader::Feed(const char* Data, size_t Size) {
  for (size_t i = 0; i < Size && FState == rsMore; ++i) {
    if (FRaw.size() >= kSMTPReplyMax) {
      FState = rsTooLong;
      break;
    }
    FRaw.push_back(Data[i]);
    if (Data[i] != '\n' || FRaw.size() - FLineStart < 2 || FRaw[FRaw.size() - 2] != '\r') continue;
    // A complete line: a continuation has "-" as its fourth character; any
    // other line ends the reply, so a malformed one cannot keep us reading.
    const std::string line = FRaw.substr(FLineStart);
    FLineStart = FRaw.size();
    if (line.size() > 3 && line[3] == '-') continue;
    FWorking = line;
    FState = rsDone;
  }
  return FState;
}

int32_t TSMTPReplyReader::ReplyClass() const {
  int32_t code = 0;
  size_t i = 0;
  for (; i < FWorking.size() && FWorking[i] >= '0' && FWorking[i] <= '9' && i < 9; ++i)
    code = code * 10 + (FWorking[i] - '0');
  if (i == 0 || (i < FWorking.size() && FWorking[i] != ' ' && FWorking[i] != '\r')) return 0;
  return code / 100;
}

}  // namespace gs
