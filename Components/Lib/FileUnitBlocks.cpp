// Part of unit FileUnit: block reads and writes of any length on file
// variables, in chunks of kFileBlockSize.
#include <algorithm>

#include "Components/Lib/FileUnit.h"

namespace gs {

namespace {

// Moves blocks of any length between memory and a file variable. The Full functions run
// TransferFull, which repeats chunks until the count is reached or a chunk moves nothing, and
// leaves the total in the caller's variable. The Check functions go through TransferCheck, which
// runs the same loop and raises when the total falls short. Count is the caller's own integer
// type, so the 32-bit and 64-bit forms share one body, and the Ex forms forward to their
// namesakes.
template <typename Count>
void TransferFull(TFileRec& f, char* buf, Count count, Count& done, bool write) {
  done = 0;
  while (done < count) {
    // A count of 300000 goes as 131072, 131072 and 37856 bytes. A zero or negative count never
    // gets here and leaves done at 0.
    const int64_t chunk = std::min<int64_t>(count - done, kFileBlockSize);
    int64_t moved = 0;
    if (write) BlockWriteVar(f, buf + done, chunk, &moved);
    else BlockReadVar(f, buf + done, chunk, &moved);
    // Raises before this chunk is added, so done then holds just the earlier chunks.
    InOutCheck();
    // A short chunk does not end the loop; only one that moves nothing does, which also prevents
    // endless repetition at the end of the file.
    if (moved == 0) break;
    done += static_cast<Count>(moved);
  }
}

template <typename Count>
void TransferCheck(TFileRec& f, char* buf, Count count, bool write) {
  Count done = 0;
  TransferFull(f, buf, count, done, write);
  // What was moved stays moved: asking for 100 bytes with 40 left fills 40 bytes of the buffer,
  // then raises.
  if (done < count) RaiseInOutError(write ? kIoDiskFull : kIoReadBeyondEof);
}

}  // namespace

void BlockReadFull64(TFileRec& f, void* buf, int64_t count, int64_t& bytesDone) {
  TransferFull(f, static_cast<char*>(buf), count, bytesDone, false);
}
void BlockReadFull64Ex(TFileRec& f, void* buf, int64_t count, int64_t& bytesDone) {
  BlockReadFull64(f, buf, count, bytesDone);
}
void BlockReadFull(TFileRec& f, void* buf, int32_t count, int32_t& bytesDone) {
  TransferFull(f, static_cast<char*>(buf), count, bytesDone, false);
}
void BlockReadFullEx(TFileRec& f, void* buf, int32_t count, int32_t& bytesDone) {
  BlockReadFull(f, buf, count, bytesDone);
}
void BlockReadCheck64(TFileRec& f, void* buf, int64_t count) {
  TransferCheck(f, static_cast<char*>(buf), count, false);
}
void BlockReadCheck(TFileRec& f, void* buf, int32_t count) { TransferCheck(f, static_cast<char*>(buf), count, false); }
void BlockReadCheckEx(TFileRec& f, void* buf, int32_t count) { BlockReadCheck(f, buf, count); }
void BlockWriteFull64(TFileRec& f, const void* buf, int64_t count, int64_t& bytesDone) {
  TransferFull(f, static_cast<char*>(const_cast<void*>(buf)), count, bytesDone, true);
}
void BlockWriteFull(TFileRec& f, const void* buf, int32_t count, int32_t& bytesDone) {
  TransferFull(f, static_cast<char*>(const_cast<void*>(buf)), count, bytesDone, true);
}
void BlockWriteCheck64(TFileRec& f, const void* buf, int64_t count) {
  TransferCheck(f, static_cast<char*>(const_cast<void*>(buf)), count, true);
}
void BlockWriteCheck64Ex(TFileRec& f, const void* buf, int64_t count) { BlockWriteCheck64(f, buf, count); }
void BlockWriteCheck(TFileRec& f, const void* buf, int32_t count) {
  TransferCheck(f, static_cast<char*>(const_cast<void*>(buf)), count, true);
}
void BlockWriteCheckEx(TFileRec& f, const void* buf, int32_t count) { BlockWriteCheck(f, buf, count); }

}  // namespace gs
