#include "runtime/GroupwareLogin.h"

#include "Components/Lib/FileUnit.h"
#include "net/ServiceCommand.h"
#include "platform/PrivateFile.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/ControlTools.h"

namespace gs {

namespace {

// The secrets file holds one line; more is not read.
constexpr size_t kMaxSecretsFile = 4096;
constexpr char kSubstituteRefused[] = "0";

// The password line of a secrets file: only from a regular file (no link
// followed) that belongs to this user and that no one else may read or
// write.
bool ReadSecretsFile(const std::string& FileName, std::string& Secret) {
  std::string data;
  if (!ReadSmallFile(FileName, data, kMaxSecretsFile, true)) {
    if (FileExistsUtf8(FileName, true))
      WriteLog(ltError, std::string(), kGroupwareSecretsFileRefused + FileName, 1, 0);
    return false;
  }
  Secret = data.substr(0, data.find_first_of("\r\n"));
  return !Secret.empty();
}

}  // namespace

bool GroupwareLoginCredential(const TGroupwareLogin& Login, std::string& Credential) {
  if (!Login.ServiceToken.empty()) {
    Credential = Login.ServiceToken;
    return true;
  }
  if (!Login.SecretsFile.empty() && ReadSecretsFile(Login.SecretsFile, Credential)) return true;
  WriteLog(ltError, std::string(), kNoGroupwareCredential, 1, 0);
  return false;
}

std::string GroupwareAdministratorLogin(const TGroupwareLogin& Login, bool* Reached) {
  std::string credential;
  if (!GroupwareLoginCredential(Login, credential)) {
    if (Reached) *Reached = true;
    return std::string();
  }
  std::string reply;
  bool pipeError = true;
  const bool answered = CallGroupWareCommand(reply, kGroupwareLoginCommand, Login.User, credential, std::string(),
                                             std::string(), std::string(), Login.Timeout, &pipeError);
  if (Reached) *Reached = answered;
  return answered ? reply : std::string();
}

bool GroupwareSubstituteAccepted(const std::string& Reply) { return !Reply.empty() && Reply != kSubstituteRefused; }

}  // namespace gs
