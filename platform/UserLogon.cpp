/*
 * Checks a password by looking the user up in the system's accounts, then loading PAM and running
 * its authentication and account checks in turn. PAM obtains the password by calling Converse back
 * during the conversation. The caller's account is filled in only when every step succeeds.
 */
#include "platform/UserLogon.h"

#include <pwd.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/LibraryLoader.h"

namespace gs {

namespace {

struct TPam {
  decltype(&pam_start) Start = nullptr;
  decltype(&pam_start_confdir) StartConfDir = nullptr;  // PAM 1.4 and later
  decltype(&pam_authenticate) Authenticate = nullptr;
  decltype(&pam_acct_mgmt) AcctMgmt = nullptr;
  decltype(&pam_end) End = nullptr;
};

// Answers every prompt that hides its input with the password, and nothing
// else; PAM frees the answers.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // Zeroed, so prompts of other styles keep a null resp. PAM releases the memory with free, so it
  // must come from malloc's family.
  auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  const auto* password = static_cast<const std::string*>(data);
  for (int i = 0; i < count; ++i)
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answers[i].resp = strdup(password->c_str());
  *responses = answers;
  return PAM_SUCCESS;
}

bool LookUp(const std::string& user, TLogonAccount& account) {
  passwd entry{}, *found = nullptr;
  std::vector<char> buf(16384);
  // An unknown user gives a return of 0 with found null, hence both tests. The entry's strings
  // point into buf, so only the numeric ids are copied out.
  if (getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return false;
  account.Uid = found->pw_uid;
  account.Gid = found->pw_gid;
  return true;
}

}  // namespace

bool CheckPamLogon(const TLogonConfig& Config, const std::string& User, const std::string& Password,
                   TLogonAccount* Account) {
  // PAM takes C strings: a password of "abc", a zero byte and "x" would be checked as just "abc".
  if (User.empty() || User.find('\0') != std::string::npos || Password.find('\0') != std::string::npos)
    return false;
  TLogonAccount account;
  if (!LookUp(User, account)) return false;
  TLoadedLibrary library;
  TPam pam;
  if (!library.Load({"libpam.so.0", "libpam.so"}) || !library.Bind(pam.Start, "pam_start") ||
      !library.Bind(pam.Authenticate, "pam_authenticate") || !library.Bind(pam.AcctMgmt, "pam_acct_mgmt") ||
      !library.Bind(pam.End, "pam_end"))
    return false;
  library.Bind(pam.StartConfDir, "pam_start_confdir");
  // A configured folder that cannot be honoured fails the check instead of falling back to the
  // system's PAM folder.
  if (!Config.ConfDir.empty() && !pam.StartConfDir) return false;

  const std::string password = Password;
  const pam_conv conversation{Converse, const_cast<std::string*>(&password)};
  pam_handle_t* handle = nullptr;
  int rc = Config.ConfDir.empty()
               ? pam.Start(Config.Service.c_str(), User.c_str(), &conversation, &handle)
               : pam.StartConfDir(Config.Service.c_str(), User.c_str(), &conversation, Config.ConfDir.c_str(),
                                  &handle);
  // Each step runs only if the one before succeeded, so rc keeps the first failure, which pam_end
  // is then given.
  if (rc == PAM_SUCCESS) rc = pam.Authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam.AcctMgmt(handle, PAM_SILENT);
  if (handle) pam.End(handle, rc);
  if (rc != PAM_SUCCESS) return false;
  if (Account) *Account = account;
  return true;
}

}  // namespace gs
