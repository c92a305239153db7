// How server-side work logs in to the groupware as its administrator over the
// command pipe: the one rule for what "LoginUser" carries, and the check of
// a "SubstituteUser" answer. Every caller that acts on behalf of a user goes
// through here, so the credential is read in one place and never logged.
//
// "LoginUser" carries the service token (a setting) in place of the
// administrator's password; a groupware that still wants the password gets it
// from a secrets file of this user with mode 0600. Neither reaches a log.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

inline constexpr char kGroupwareSubstituteCommand[] = "SubstituteUser";
inline constexpr char kGroupwareOpenGroupCommand[] = "OpenGroup";
inline constexpr char kGroupwareSecretsFileRefused[] =
    "Groupware secrets file refused (not a regular file of this user with mode 0600): ";
inline constexpr char kNoGroupwareCredential[] = "Groupware login: no service token and no readable secrets file";

// Where the administrator's credential comes from.
struct TGroupwareLogin {
  std::string User;           // the groupware administrator's account
  std::string ServiceToken;   // preferred when set
  std::string SecretsFile;    // else the first line of this private file
  uint32_t Timeout = 30000;   // of each pipe call, in ms
};

// The credential: the service token, else the secrets file's password line.
// False (and an error line without the secret) when neither gives one.
bool GroupwareLoginCredential(const TGroupwareLogin& Login, std::string& Credential);

// "LoginUser" with the administrator's name and credential: the session id,
// empty on failure. *Reached (may be null) tells whether the groupware
// answered; it is True when no credential was found, since nothing went over
// the pipe then.
std::string GroupwareAdministratorLogin(const TGroupwareLogin& Login, bool* Reached = nullptr);

// Whether a "SubstituteUser" answer switched the session: "0" and an empty
// answer (no groupware, or a refusal it did not spell out) both refuse, and
// then the session still has the administrator's rights.
bool GroupwareSubstituteAccepted(const std::string& Reply);

}  // namespace gs
