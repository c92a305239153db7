// Socket and pipe error codes as callers see them: the Windows socket numbers
// (10035 for a call that would block, 10057 for a socket that is not
// connected, ...), mapped from errno and from the resolver's codes.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

constexpr int32_t WSAEINTR = 10004;
constexpr int32_t WSAEBADF = 10009;
constexpr int32_t WSAEACCES = 10013;
constexpr int32_t WSAEFAULT = 10014;
constexpr int32_t WSAEINVAL = 10022;
constexpr int32_t WSAEMFILE = 10024;
constexpr int32_t WSAEWOULDBLOCK = 10035;
constexpr int32_t WSAEINPROGRESS = 10036;
constexpr int32_t WSAEALREADY = 10037;
constexpr int32_t WSAENOTSOCK = 10038;
constexpr int32_t WSAEDESTADDRREQ = 10039;
constexpr int32_t WSAEMSGSIZE = 10040;
constexpr int32_t WSAEPROTOTYPE = 10041;
constexpr int32_t WSAENOPROTOOPT = 10042;
constexpr int32_t WSAEPROTONOSUPPORT = 10043;
constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr int32_t WSAEOPNOTSUPP = 10045;
constexpr int32_t WSAEPFNOSUPPORT = 10046;
constexpr int32_t WSAEAFNOSUPPORT = 10047;
constexpr int32_t WSAEADDRINUSE = 10048;
constexpr int32_t WSAEADDRNOTAVAIL = 10049;
constexpr int32_t WSAENETDOWN = 10050;
constexpr int32_t WSAENETUNREACH = 10051;
constexpr int32_t WSAENETRESET = 10052;
constexpr int32_t WSAECONNABORTED = 10053;
constexpr int32_t WSAECONNRESET = 10054;
constexpr int32_t WSAENOBUFS = 10055;
constexpr int32_t WSAEISCONN = 10056;
constexpr int32_t WSAENOTCONN = 10057;
constexpr int32_t WSAESHUTDOWN = 10058;
constexpr int32_t WSAETOOMANYREFS = 10059;
constexpr int32_t WSAETIMEDOUT = 10060;
constexpr int32_t WSAECONNREFUSED = 10061;
constexpr int32_t WSAELOOP = 10062;
constexpr int32_t WSAENAMETOOLONG = 10063;
constexpr int32_t WSAEHOSTDOWN = 10064;
constexpr int32_t WSAEHOSTUNREACH = 10065;
constexpr int32_t WSAENOTEMPTY = 10066;
constexpr int32_t WSAEUSERS = 10068;
constexpr int32_t WSAEDQUOT = 10069;
constexpr int32_t WSAESTALE = 10070;
constexpr int32_t WSAEREMOTE = 10071;
constexpr int32_t WSATYPE_NOT_FOUND = 10109;
constexpr int32_t WSAHOST_NOT_FOUND = 11001;
constexpr int32_t WSATRY_AGAIN = 11002;
constexpr int32_t WSANO_RECOVERY = 11003;
constexpr int32_t WSANO_DATA = 11004;
constexpr int32_t WSA_NOT_ENOUGH_MEMORY = 8;

// The socket code for an errno value; 0 for 0. An errno without a socket
// counterpart is passed through unchanged (still non-zero).
int32_t SocketErrorFromErrno(int err);
// The socket code for a getaddrinfo/getnameinfo result (EAI_*); 0 for 0.
int32_t SocketErrorFromResolver(int eai);
// SocketErrorFromErrno(errno): the calling thread's last socket error.
int32_t WSAGetLastError();
// Sets errno so that the next WSAGetLastError gives code (for layers that
// fail before reaching the system).
void WSASetLastError(int32_t code);
// The system's message text for a socket code.
std::string SocketErrorText(int32_t code);

}  // namespace gs
