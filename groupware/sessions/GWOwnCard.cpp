/*
 * Reads an owner's contact card as vCard text from a folder opened just for that read, or builds
 * one from the account. GetOwnCard works inside a group session its caller holds, while
 * GetAccountOwnCard logs in as superuser, switches to the address and opens a group before calling
 * it.
 */
#include "groupware/sessions/GWOwnCard.h"

#include "groupware/records/GWContactVersit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWGroups.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWLogin.h"
#include "groupware/sessions/GWOpenFolder.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "versit/VersitUnitCard.h"

namespace gs {

std::string GetOwnCard(const TGWSessionObject* Session, const std::string& GroupSessionID,
                       std::unique_ptr<TvCard>* Card, const std::string& ExtraParams, bool* Stored) {
  std::string result;
  const std::string folder = OpenFolder(GroupSessionID, kMyCardFolderID, false);
  // OpenFolder returns GroupSessionID itself for an unknown id; CloseGroup must not be called on
  // the caller's own id.
  if (!folder.empty() && folder != GroupSessionID) {
    result = ExportContactVersit(folder, kMyCardFolderID, ExtraParams + kMatchUIDOption, Card);
    CloseGroup(folder);
  }
  // Has to be set before the fallback, which fills result too.
  if (Stored) *Stored = !result.empty();
  if (result.empty()) result = OwnCardFromAccount(Session);
  return result;
}

std::string GetAccountOwnCard(const std::string& Address, bool StoredOnly, std::unique_ptr<TvCard>* Card) {
  if (Card) Card->reset();
  const std::string id =
      LoginUser(GroupwareSessionsSettings().SuperUser, GroupwareSuperUserPassword(), std::string(), std::string());
  if (id.empty()) return std::string();
  std::string result;
  if (SubstituteUser(id, Address)) {
    const std::string group = OpenGroup(id, std::string(), std::string(), 0);
    if (!group.empty()) {
      TGWSessionRef session = GetSessionObject(id, false, false);
      bool stored = false;
      result = GetOwnCard(session.Get(), group, Card, std::string(), &stored);
      if (StoredOnly && Card && !stored) result.clear();
    }
  }
  // Also reached when the switch or the group opening failed, so the login is ended there as well.
  LogoutUser(id);
  return result;
}

}  // namespace gs
