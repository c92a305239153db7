/*
 * Translates between Linux errors and Windows socket numbers by searching small constant tables.
 * One table serves both directions: errno to code when an error is read, code to errno when one is
 * set or its text is wanted. errno itself is the only storage for the last error, so it is kept
 * per thread and any later system call may overwrite it. Resolver results have tables of their
 * own.
 */
#include "platform/SocketErrors.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace gs {

namespace {

// Several errno values may share one code, and a search by code takes the first entry. The order
// of the table therefore matters: 10035 leads back to EAGAIN, not EINPROGRESS, and 10038 to EBADF,
// not ENOTSOCK.
struct TErrnoCode {
  int Err;
  int32_t Code;
};

// errno values that Linux gives for socket calls, with their Windows numbers.
// EINPROGRESS comes only from a non-blocking connect, which Windows reports as
// "would block"; callers rely on that number for a connect in progress.
constexpr TErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAESHUTDOWN},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

struct TResolverCode {
  int Eai;
  int32_t Code;
};

constexpr TResolverCode kResolverCodes[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND}, {EAI_AGAIN, WSATRY_AGAIN},       {EAI_FAIL, WSANO_RECOVERY},
    {EAI_NODATA, WSANO_DATA},        {EAI_ADDRFAMILY, WSANO_DATA},    {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT}, {EAI_SERVICE, WSATYPE_NOT_FOUND}, {EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY},
    {EAI_BADFLAGS, WSAEINVAL},
};

// Texts for the resolver's codes, which have no errno of their own.
struct TResolverText {
  int32_t Code;
  const char* Text;
};

// Holds the codes of kResolverCodes that kErrnoCodes lacks; the others get their text through
// errno.
constexpr TResolverText kResolverTexts[] = {
    {WSAHOST_NOT_FOUND, "No such host is known"},
    {WSATRY_AGAIN, "A temporary error occurred during name resolution"},
    {WSANO_RECOVERY, "A non-recoverable error occurred during name resolution"},
    {WSANO_DATA, "The requested name has no data record of the requested type"},
    {WSATYPE_NOT_FOUND, "The service is not known"},
    {WSA_NOT_ENOUGH_MEMORY, "Not enough memory"},
};

}  // namespace

int32_t SocketErrorFromErrno(int err) {
  if (err == 0) return 0;
  for (const TErrnoCode& e : kErrnoCodes)
    if (e.Err == err) return e.Code;
  return err;
}

int32_t SocketErrorFromResolver(int eai) {
  if (eai == 0) return 0;
  // Here the real reason is in errno, so the call must follow the resolver call before anything
  // else changes errno.
  if (eai == EAI_SYSTEM) return SocketErrorFromErrno(errno);
  for (const TResolverCode& r : kResolverCodes)
    if (r.Eai == eai) return r.Code;
  // A resolver result that is not in the table still counts as an error.
  return WSANO_RECOVERY;
}

int32_t WSAGetLastError() { return SocketErrorFromErrno(errno); }

void WSASetLastError(int32_t code) {
  for (const TErrnoCode& e : kErrnoCodes)
    if (e.Code == code) {
      errno = e.Err;
      return;
    }
  // A code without an entry, such as 11001, is stored as it is; SocketErrorFromErrno finds no
  // match for it either and hands it back unchanged. Code 0 clears the error the same way.
  errno = code;
}

std::string SocketErrorText(int32_t code) {
  // Searched first because WSA_NOT_ENOUGH_MEMORY is 8, which as an errno value is ENOEXEC and
  // would give the wrong text.
  for (const TResolverText& t : kResolverTexts)
    if (t.Code == code) return t.Text;
  for (const TErrnoCode& e : kErrnoCodes)
    if (e.Code == code) {
      char buf[256];
      // The GNU strerror_r returns the text and may leave buf unused, so its result is what
      // counts.
      return strerror_r(e.Err, buf, sizeof buf);
    }
  char buf[256];
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace gs
