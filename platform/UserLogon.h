// Checking a user's password through PAM, in place of a system logon. The
// PAM library is loaded at run time; without it every check fails.
#pragma once

#include <sys/types.h>

#include <string>

namespace gs {

inline constexpr const char* kDefaultLogonService = "gatesifter";

struct TLogonConfig {
  std::string Service = kDefaultLogonService;  // the PAM service (its file in the PAM folder)
  std::string ConfDir;                         // empty: the system's PAM folder
};

struct TLogonAccount {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// True when PAM accepts the password and the account; Account then holds the
// user's ids. The password is never logged or kept.
bool CheckPamLogon(const TLogonConfig& Config, const std::string& User, const std::string& Password,
                   TLogonAccount* Account = nullptr);

}  // namespace gs
