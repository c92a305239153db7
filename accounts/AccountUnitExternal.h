// Part of unit AccountUnit; include AccountUnit.h.
// Passwords checked elsewhere than against the stored password, by the
// account's AuthMode, and the login-name separators that stand for "@".
//
// AuthModeValue holds entries separated by "|" (or, when it is the absolute
// path of an existing file, the file's text holds them): per mode
//   amNT                     NT domain ";" user name (both optional)
//   amAD, amADTemporary      directory URL ";" bind name (both optional;
//                            "ldaps://" for TLS, a port may follow the host)
//   amStandardWideStringMD5  a salt appended to the password before hashing
// amDLL hands the whole value to the outside synchronisation library.
//
// A directory bind sends the password only over TLS (ldaps, or StartTLS with
// the certificate checked) unless the server is on the loopback interface;
// its log line names the user, the server and the result, never anything
// derived from the password.
#pragma once

#include <string>

#include "db/AccountRecords.h"

namespace gs {

// Who is logging in: the client's address and the service's name, as the
// outside authorities are told them.
class TAuthenticationContext {
public:
  // service: a TServiceType, whose own short name is the protocol; -1 takes
  // the short name of the process hosting the running process's service.
  TAuthenticationContext(const std::string& ARemoteIp, int32_t ARealService);

  std::string FRemoteIP;
  std::string FProtocol;
};

inline constexpr const char* kDirectoryAuthLog = "AD auth on remote server performed (user=%s, server=%s) result=%d";
inline constexpr const char* kDirectoryAuthFailure = "[%d, %s]";
inline constexpr const char* kDirectoryAuthPerformance = "LDAP Authentication of ";
inline constexpr const char* kLocalDirectoryHost = "localhost";
inline constexpr int32_t kDirectoryPort = 389;

// Whether the account's mode accepts the password (cut to 255 characters by
// the caller) for a login to loginDomain. An empty password is refused in
// every mode; amStandard, amAny and amMigration accept nothing here.
bool ExternalPasswordCheck(const TUserSetting& account, const std::string& password, const std::string& loginDomain,
                           const TAuthenticationContext& context);
// A name without "@" gets "@" for every "%"; a name that still has none, for
// every "&" and "/".
std::string NormalizeLoginSeparators(const std::string& loginName);
// Whether a host name or address names this machine's loopback interface.
bool IsLoopbackHost(const std::string& host);

}  // namespace gs
