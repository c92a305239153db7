// Reads, writes and readiness waits on file and socket descriptors, written
// once: an interrupted call is repeated, a short transfer is completed, and a
// wait keeps its deadline across interruptions. Sockets, pipes, the service
// pipe and the record files use these instead of their own loops.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

struct pollfd;

namespace gs {

// Waits until fd is ready for events (POLLIN, POLLOUT) or timeoutMs have
// passed (negative: no limit). 1 ready (an error or hang-up to collect
// counts as ready), 0 time-out, -1 error with errno set (EBADF for a closed
// descriptor).
int WaitDescriptor(int fd, short events, int timeoutMs);
// The same for several descriptors at once: the number with revents set, 0
// on time-out, -1 with errno set (EBADF when one of them is not open).
int WaitDescriptors(pollfd* fds, size_t count, int timeoutMs);

// One read, recv or send, repeated while interrupted; send never raises
// SIGPIPE. The result and errno are the call's.
ssize_t ReadSome(int fd, void* buf, size_t size);
ssize_t ReceiveSome(int fd, void* buf, size_t size, int flags);
ssize_t SendSome(int fd, const void* buf, size_t size, int flags);
// The datagram forms: to and from may be null (a connected socket).
ssize_t SendSomeTo(int fd, const void* buf, size_t size, int flags, const sockaddr* to, socklen_t toLength);
ssize_t ReceiveSomeFrom(int fd, void* buf, size_t size, int flags, sockaddr* from, socklen_t* fromLength);

// Writes all of data (at offset with WriteFullyAt); False at the first
// error or a write that takes nothing. written, when given, says how much
// went out.
bool WriteFully(int fd, std::string_view data, size_t* written = nullptr);
bool WriteFullyAt(int fd, std::string_view data, off_t offset);
// The gather form: writes the count runs in order, by as few writev calls as
// IOV_MAX and batchBytes (what one call carries at most, but one run whole)
// allow; a short write goes on from the byte where it stopped. The runs are
// used up as they go out: a run written in part is moved past its written
// bytes. written, when given, says how much went out, also on failure.
bool WriteFully(int fd, iovec* runs, size_t count, size_t* written = nullptr, size_t batchBytes = SIZE_MAX);
// Reads size bytes at offset, fewer only at the end of the file; -1 on error.
ssize_t ReadFullyAt(int fd, void* buf, size_t size, off_t offset);
// Reads size bytes from where fd stands, fewer only at the end of the file;
// False at the first error. got, when given, says how much came in.
bool ReadFully(int fd, void* buf, size_t size, size_t* got = nullptr);

// Sends or receives exactly size bytes on a socket, waiting up to timeoutMs
// (negative: no limit) for each part; False on time-out (errno ETIMEDOUT),
// error or (receiving) the peer's close. sent, when given, says how much
// went out.
bool SendFully(int fd, const void* data, size_t size, int timeoutMs, size_t* sent = nullptr);
bool ReceiveFully(int fd, void* data, size_t size, int timeoutMs);
// SendFully with timeoutMs for the whole transfer: a peer that takes a
// little now and then cannot hold the caller longer.
bool SendFullyWithin(int fd, const void* data, size_t size, int timeoutMs);

}  // namespace gs
