// Readiness waits on one socket handle, with poll() so that any descriptor
// number works (select() stops at 1024).
#pragma once

#include <cstdint>

namespace gs {

// Positive when the handle is readable (data, end of stream or an error to
// collect), 0 on time-out, negative on error (an invalid handle, a negative
// time-out). Infinite waits without a time-out.
int32_t WaitSocketReadable(int32_t Socket, int32_t MS, bool Infinite);
// The same for writability, always with the time-out.
int32_t WaitSocketWritable(int32_t Socket, int32_t MS);

// Blocks SIGPIPE in the calling thread while it lives, so that a write to a
// peer that went away fails with EPIPE instead of ending the host process;
// a SIGPIPE raised meanwhile is consumed before the mask is restored. Used
// around writes we do not issue ourselves (the TLS library's).
class TSigPipeGuard {
public:
  TSigPipeGuard();
  ~TSigPipeGuard();
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
  bool FWasPending = false;
  bool FWasBlocked = false;
};

}  // namespace gs
