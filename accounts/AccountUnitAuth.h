// Part of unit AccountUnit; include AccountUnit.h.
// User authentication: whether a login name and a password (or the answer to
// a challenge) belong to an account, for every protocol front end. The
// candidates come from the account caches, users.cfg or the accounts
// database; each is checked by the method and by its AuthMode (the stored
// password, an outside authority, or any password), with failed-login
// counting, domain IP bindings and the master password; failures are
// delayed, and results go to the authentication log.
//
// Methods without a check (bcrypt, scrypt) and unknown method numbers never
// authenticate, whatever the account's mode. Secrets are compared in constant
// time. The master password is off by default, an empty one never logs in,
// and each use is logged with the login and the client, never the password.
// A successful login never stores a password in a weaker form than it was
// stored in: a salted hash (amStandardWideStringMD5) is never replaced by the
// plain password.
#pragma once

#include <cstdint>
#include <string>

#include "accounts/AccountUnitExternal.h"
#include "db/AccountRecords.h"

namespace gs {

inline constexpr const char* kAuthenticationLog = "Authentication [%s] - Result=%d, User=%s, Method=%d";
inline constexpr const char* kMasterPasswordLog = "Master password login [%s] - Result=%d, Login=%s, Client=%s";
inline constexpr const char* kExternalPasswordAuthor = "System/ADCache";
inline constexpr const char* kAuthFilesystemPerformance = "AuthenticateUser filesystem ";
inline constexpr const char* kAuthDatabasePerformance = "DB Authenticate User";
inline constexpr const char* kAccountCacheOwnerTag = "AccountUnit_980";
// The delay of a failed top-level attempt.
inline constexpr uint32_t kFailedLoginDelayMs = 3000;

// The method number of a name ("PLAIN", "MD5", "CRAM-MD5", "DIGEST-MD5",
// "SHA1", "SYNCML-MD5", any case); 0 (plain) for any other name.
int32_t AuthMethodByName(const std::string& name);

// Whether loginName with password (or, for challenge methods, the client's
// response to challenge) belongs to an account. On success account holds it
// (TrueDomainIndex set) and domain the domain where it was found; on failure
// account is cleared. localAddress: the server address the client reached
// (for domains bound to addresses). noDelay: a failure returns at once.
// fullAddress: the login is an address. topLevel: False only for the nested
// retries (no delay, no log line). blocked (optional): set when the login
// policy blocks the account. service: a TServiceType, -1 for the process's
// own. externalChallenge (optional): set when a directory account was asked
// with a challenge method the directory cannot check. Never raises.
bool AuthenticateUser(TAuthenticationType method, const std::string& loginName, const std::string& password,
                      const std::string& challenge, TUserSetting& account, std::string& domain,
                      const std::string& localAddress, bool noDelay, bool fullAddress, bool topLevel, bool* blocked,
                      int32_t service, const std::string& remoteAddress, bool* externalChallenge);
// The authentication log line of one attempt (by the AuthLogMode setting:
// 1, 3 and 4 every attempt, 2 failures only, others none).
void LogAuthenticationResult(bool success, const std::string& remoteAddress, const TUserSetting& account,
                             TAuthenticationType method, int32_t service, const std::string& loginName);

}  // namespace gs
