/*
 * Writes, imports, exports and deletes contacts for a group session and carries out the work that
 * follows a change. The functions that write check the session's rights before anything is
 * changed. Storing a contact and its follow-up work are separate calls of AddContactInfo, one with
 * the fields and then one with the id alone. Deletes either move contacts to the trash or remove
 * the rows in a transaction, and both ways end in NotifyContactsDeleted. Failures come back as an
 * empty string or false, with the session's LastError set ahead of the step it describes.
 */
#include "groupware/sessions/GWContactWrites.h"

#include <ctime>
#include <exception>
#include <memory>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "config/ConfigServices.h"
#include "db/AccountRecords.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWAttachmentStore.h"
#include "groupware/records/GWContactVersit.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWPhotoCache.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWContacts.h"
#include "groupware/sessions/GWEventList.h"
#include "groupware/sessions/GWGroupwareQueue.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWItemAttributes.h"
#include "groupware/sessions/GWItemLists.h"
#include "groupware/sessions/GWItemMoves.h"
#include "groupware/sessions/GWItemQueries.h"
#include "groupware/sessions/GWOwnerQueries.h"
#include "groupware/sessions/GWSessionEntries.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GWWriteParams.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitLog.h"
#include "versit/VCardTemp.h"
#include "versit/VersitUnitCard.h"

namespace gs {

namespace {

constexpr const char* kContactTable = "GW_ContactItems";
constexpr const char* kContactIDColumn = "ITM_ID";
constexpr const char* kContactIDPrefix = "ITM";
constexpr const char* kContactPrefix = "Itm";
constexpr const char* kXParamsOption = ";XPARAMS=";
constexpr const char* kContactIDHeader = "ITM_ID";
// The groupware queue's tasks after an own-card change of a group account:
// republish the account's entry, then refresh the address lists.
constexpr int32_t kQueueTaskAccountEntry = 0;
constexpr int32_t kQueueTaskAddressLists = 1;
constexpr int32_t kLDAPActionPublish = 0;
constexpr int32_t kLDAPActionUnpublish = 2;
// The lock check's mode for a delete.
constexpr int32_t kLockCheckDelete = 1;
constexpr const char* kDeleteContactKey = "DELETECONTACTITEM";
constexpr const char* kDeleteFolderContactsKey = "DELETECONTACTITEMFORFOLDER";
constexpr const char* kDeleteContactLocationsKey = "DELETECONTACTLOCATION";
constexpr const char* kOwnCardFailedText = "Own card of %s: the instant-messaging card was not written";

// Write for a new contact; Modify, or the owner's own contact, for one
// that exists. LastError 3 when refused.
bool MayWriteContact(TGWSessionObject& Session, size_t GroupIndex, const std::string& ContactID) {
  const TGroupSession& group = Session.GroupSessions[GroupIndex];
  bool allowed = ContactID.empty() ? group.Rights.Write : group.Rights.Modify;
  // A new contact has no owner to compare with, so only Write counts for it. For an existing one
  // the owner test, which lists the folder, is run only when Modify is missing.
  if (!allowed && !ContactID.empty()) allowed = IsOwnerItem(Session, group.GroupSessionID, GroupIndex, ContactID);
  if (!allowed) Session.LastError = kItemErrRights;
  return allowed;
}

// The owner's card as the instant-messaging card file and cached photo.
void WriteOwnIMvCard(TGWSessionObject& Session, const std::string& GroupSessionID, const std::string& ContactID,
                     const std::string& Options) {
  try {
    // Committed before the export, which is handed ids and not the session object and so has to
    // read the contact back.
    CommitSessionTransaction(Session, true);
    std::unique_ptr<TvCard> card;
    // The text the export returns is not used; the card comes back through the last argument. A
    // card left unset is treated below like an account without a folder: logged, and nothing
    // written.
    ExportContactVersit(GroupSessionID, ContactID, Options, &card);
    const std::string folder = ConfigMessaging().IMAccountPath(Session.User.Get(UserFields::MailBoxPath));
    if (!card || folder.empty()) {
      WriteLogFmt(ltError, kLogSystemSource, kOwnCardFailedText, {Session.Email}, llSummary, 0);
      return;
    }
    const std::string xml = VCardToVCardTemp(*card, true);
    // The cache is renewed before the file is tried, so it holds the new card even when the file
    // cannot be written.
    TGWPhotoCache::XMPPSetItemCache(Session.Email, xml);
    // Through a temporary name and a rename: a reader never sees half.
    if (!ForceDirectory(folder, true) || !SaveStringToFile(xml, folder + kOwnIMvCardFile, false, false, true, true))
      WriteLogFmt(ltError, kLogSystemSource, kOwnCardFailedText, {Session.Email}, llSummary, 0);
  } catch (const std::exception&) {
    WriteLogFmt(ltError, kLogSystemSource, kOwnCardFailedText, {Session.Email}, llSummary, 0);
  }
}

// The work after a contact was written; its failures leave the write as
// it is.
void AfterContactWrite(TGWSessionObject& Session, size_t GroupIndex, const std::string& ContactID,
                       const TGWWriteOptions& Options, const std::string& RawOptions) {
  // A copy and not a reference: the calls below work on the session, whose group list may change
  // meanwhile, and the fields of this entry are read to the end.
  const TGroupSession group = Session.GroupSessions[GroupIndex];
  // The directory hook may be unset; the contact is then not queued for the directory and the
  // other steps still run.
  if (const auto published = GWDirectoryCalls().IsLDAPPublishedGroup;
      published && published(Session, group.GroupSessionID))
    QueueLDAPPublish(Session, static_cast<int32_t>(GroupIndex), ContactID, kLDAPActionPublish, false);
  // The text is the id, folder type, folder and Notif, parted by semicolons. naAdd is sent for a
  // changed contact as well, since this step is not told whether the contact is new.
  QueueNotification(Session, stCalendar, GetOwnerEmail(&Session, group.GroupOwner), naAdd, ntItem,
                    ContactID + ";" + group.FolderType + ";" + group.GroupFolder + ";" + Options.Notif);
  if (group.GroupFolder == kMyCardFolderID) {
    WriteOwnIMvCard(Session, group.GroupSessionID, ContactID, RawOptions);
    // With NoGAL the function ends here, before either queue task is added.
    if (Options.NoGAL) return;
    const TAliasAttribute kind = Session.User.Get(TUserSetting::Attribute);
    // Only a group or resource account has its own entry queued, and ahead of the address lists.
    // The refresh of the lists is queued for every kind of account and names none.
    if (kind == aaGroup || kind == aaResource)
      AddGroupwareQueueTask(GroupwareQueue(), kQueueTaskAccountEntry, Session.Email, std::string());
    AddGroupwareQueueTask(GroupwareQueue(), kQueueTaskAddressLists, std::string(), std::string());
  }
  // The session's entry may have moved while the card was written.
  if (GroupIndex < Session.GroupSessions.size()) TGWPhotoCache::InvalidateItem(Session, GroupIndex, ContactID);
}

// The work after contacts were deleted or moved into the trash: they
// leave the directory of a published group, and one notice goes out.
void NotifyContactsDeleted(TGWSessionObject& Session, const TGroupSession& Group, const std::vector<std::string>& IDs,
                           const std::string& Notif) {
  // Callers hold only a copy of the group entry, so its present position is looked up again by
  // session id. When it is no longer found, the directory step is left out and the notice still
  // goes out.
  int32_t index = -1;
  if (const auto published = GWDirectoryCalls().IsLDAPPublishedGroup;
      published && published(Session, Group.GroupSessionID) && FindGroup(Session, Group.GroupSessionID, index))
    for (const std::string& id : IDs) QueueLDAPPublish(Session, index, id, kLDAPActionUnpublish, false);
  const std::string account = GetOwnerEmail(&Session, Group.GroupOwner);
  const std::string suffix = Group.FolderType + ";" + Group.GroupFolder + ";" + Notif;
  // One id A is sent as "A;" followed by the suffix. Several ids go out through one call that
  // takes the suffix and the list separately, and an empty list sends nothing.
  if (IDs.size() == 1)
    QueueNotification(Session, stCalendar, account, naDelete, ntItem, IDs.front() + ";" + suffix);
  else if (!IDs.empty())
    QueueNotifications(Session, stCalendar, account, naDelete, ntItem, suffix, IDs);
}

}  // namespace

// The empty arguments choose the work. With neither fields nor id the call is refused, with an id
// alone only the follow-up work runs, and with fields only the row is written. A caller that
// stores a contact therefore has to call again with the returned id, or no notification, directory
// update or own-card file results. The rights test applies to both forms.
std::string AddContactInfo(const std::string& GroupSessionID, const std::string& Fields, const std::string& ContactID,
                           const std::string& Options) {
  return WithContactGroupSession(GroupSessionID, ContactID, false, std::string(), [&](TGWSessionObject& session,
                                                                                      size_t groupIndex) {
    if (Fields.empty() && ContactID.empty()) return std::string();
    if (!MayWriteContact(session, groupIndex, ContactID)) return std::string();
    // Keys that skip checks count only from a super-user session.
    const TGWWriteOptions options = ReadWriteOptions(Options, std::string(), session.Super);
    if (Fields.empty()) {
      // Only a contact of this group (or one written in the session's open
      // transaction) gets the after-write work.
      if (!IsItemOfGroup(session, static_cast<int32_t>(groupIndex), ContactID)) {
        session.LastError = kItemErrParams;
        return std::string();
      }
      AfterContactWrite(session, groupIndex, ContactID, options, Options);
      return ContactID;
    }
    session.LastError = kItemErrDatabase;
    // A time given in the options takes the place of the clock; 0 stands for none given.
    const int64_t now = options.Now != 0 ? options.Now : static_cast<int64_t>(std::time(nullptr));
    const bool isNew = ContactID.empty();
    // Looks for the key and not its value: an empty ";XPARAMS=" also keeps the system fields from
    // being added to an update below.
    const bool hasXParams = Options.find(kXParamsOption) != std::string::npos;
    // An existing contact must lie in the session's group.
    if (!isNew && !IsItemOfGroup(session, static_cast<int32_t>(groupIndex), ContactID)) return std::string();
    // A new row gets its system fields as part of the insert. An update takes the caller's XParams
    // here, and its system fields come later as an added set clause.
    const std::string extra =
        isNew ? BuildSystemFields(session, static_cast<int32_t>(groupIndex), kContactIDPrefix, kContactPrefix, true, now)
              : options.XParams;
    // Starts empty for a new contact. BuildItemSQL works on this variable, and what it holds
    // afterwards is the id returned to the caller.
    std::string id = ContactID;
    std::string sql;
    BuildItemSQL(sql, Fields, id, kContactTable, kContactIDColumn, extra, isNew, std::string());
    // System fields are added only to an update that was built, and only when the caller neither
    // supplies XPARAMS nor asks for the edit counter to be left alone.
    if (!isNew && !sql.empty() && !hasXParams && !options.NoEditCounter)
      sql = AddUpdateSetClause(sql, BuildSystemFields(session, static_cast<int32_t>(groupIndex), kContactIDPrefix,
                                                      kContactPrefix, false, now));
    // A statement that could not be built counts as a failure too, and LastError still holds the
    // database error set above.
    if (sql.empty() || !ExecSessionSQL(session, sql, false)) return std::string();
    return id;
  });
}

std::string GetContactvCard(const std::string& GroupSessionID, const std::string& ContactID,
                            const std::string& Params) {
  return WithContactGroupSession(GroupSessionID, ContactID, false, std::string(), [&](TGWSessionObject& session,
                                                                                      size_t groupIndex) {
    session.LastError = kItemErrDatabase;
    // Only contacts of the session's group leave as vCards.
    if (!IsItemOfGroup(session, static_cast<int32_t>(groupIndex), ContactID)) return std::string();
    // The session id is taken from the resolved entry and not from the parameter, since a contact
    // in a virtual folder may have led to another group entry.
    return ExportContactVersit(session.GroupSessions[groupIndex].GroupSessionID, ContactID, Params);
  });
}

std::string GetContactsvCards(const std::string& GroupSessionID, const std::string& Filter,
                              const std::string& Params) {
  THeaderIndexList index;
  std::string result;
  // No columns are asked for, so the id has to be among the list template's own. Each row then
  // makes a full GetContactvCard call with its own session lookup and group test, and a contact
  // that yields no card adds nothing to the text.
  for (const std::string& row : ResultRows(GetContactList(GroupSessionID, Filter, std::string(), std::string()), index))
    result += GetContactvCard(GroupSessionID, GetResultField(row, kContactIDHeader, index), Params);
  return result;
}

std::string AddvCard(const std::string& GroupSessionID, const std::string& Data, const std::string& ContactID,
                     const std::string& Params) {
  return WithContactGroupSession(GroupSessionID, ContactID, false, std::string(), [&](TGWSessionObject& session,
                                                                                      size_t groupIndex) {
    if (!MayWriteContact(session, groupIndex, ContactID)) return std::string();
    // Set after the rights check, which leaves its own error when it refuses, so that the two
    // failures can be told apart.
    session.LastError = kItemErrDatabase;
    return ImportContactVersit(GroupSessionID, ContactID, Data, Params);
  });
}

// The checks run in a fixed order: rights, then the lock in a files folder, then membership of the
// group, and each leaves its own LastError. Only then is the choice made between trash and
// removal. The notice is the last step on either way and is reached only after success.
bool DeleteContact(const std::string& GroupSessionID, const std::string& ContactID, bool KeepRelated,
                   const std::string& Options) {
  return WithContactGroupSession(GroupSessionID, ContactID, true, false, [&](TGWSessionObject& session,
                                                                             size_t groupIndex) {
    // Copied, because the entry is still needed for the notice after calls that work on the
    // session.
    const TGroupSession group = session.GroupSessions[groupIndex];
    if (!group.Rights.Delete && !IsOwnerItem(session, group.GroupSessionID, groupIndex, ContactID)) {
      session.LastError = kItemErrRights;
      return false;
    }
    // In a files folder another owner's check-out lock keeps the item.
    if (IsFilesFolder(session, groupIndex)) {
      std::string lockOwner, hash, info;
      int32_t mask = 0;
      GetItemLock(session, groupIndex, ContactID, lockOwner, mask, hash, info);
      if (!CheckLockOwner(session, groupIndex, lockOwner, mask, kLockCheckDelete)) {
        session.LastError = kItemLockedError;
        return false;
      }
    }
    // Set only now, because the owner and lock tests above have errors of their own; from here on
    // a failure reads as a database error.
    session.LastError = kItemErrDatabase;
    if (!IsItemOfGroup(session, static_cast<int32_t>(groupIndex), ContactID)) return false;
    const TGWWriteOptions options = ReadWriteOptions(Options, std::string(), session.Super);
    // Where the server keeps deleted items the contact goes to the trash.
    if (UseTrashRecovery(session, groupIndex, Options)) {
      // The contact is named singly and the id list stays empty; DeleteFolderContacts calls it the
      // other way round.
      if (!MoveItems(group.GroupSessionID, ContactID, kTrashFolderRequestID, std::string(), true, {}, std::string(),
                     false))
        return false;
      NotifyContactsDeleted(session, group, {ContactID}, options.Notif);
      return true;
    }
    bool result = false;
    BeginSessionTransaction(session);
    try {
      // Related rows go before the contact they belong to. The result rests on the contact's own
      // statement, on the commit and on no exception having been thrown.
      if (!KeepRelated) {
        DeleteItemAttachments(session, groupIndex, group.GroupID, ContactID);
        // The addresses go with the contact under the contact's own right.
        ExecSessionSQL(session, FormatGWStatement(kDeleteContactLocationsKey, {ContactID}), false);
        RemoveItemAttributes(group.GroupSessionID, ContactID, std::string(), std::string());
        DeleteItemTagLinks(session, ContactID);
      }
      const std::string statement = FormatGWStatement(kDeleteContactKey, {ContactID});
      result = !statement.empty() && ExecSessionSQL(session, statement, false);
    } catch (const std::exception&) {
      result = false;
    }
    // Called after a failure as well, so that the transaction begun above does not stay open; a
    // failed commit turns a good result into false.
    if (!CommitSessionTransaction(session, false)) result = false;
    if (!result) return false;
    // Comes after the commit, so no notice tells of a delete that failed.
    NotifyContactsDeleted(session, group, {ContactID}, options.Notif);
    return true;
  });
}

// Two selections run side by side. The rows to delete are chosen by conditions built from IDList
// and Extra, while inFolder serves the attachments and the notices. With an empty IDList the
// second stays empty, so a delete of a whole folder sends no notice for its contacts.
bool DeleteFolderContacts(const std::string& GroupSessionID, const std::string& Folder,
                          const std::vector<std::string>& IDList, bool KeepRelated, const std::string& Options,
                          const std::string& Extra) {
  try {
    TGWSessionRef ref;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, ref, index) || !ref) return false;
    TGWSessionObject& session = *ref.Get();
    if (index < 0 || static_cast<size_t>(index) >= session.GroupSessions.size()) return false;
    const TGroupSession group = session.GroupSessions[index];
    // Owning the contacts does not stand in for the Delete right here, as it does in
    // DeleteContact.
    if (!group.Rights.Delete) {
      session.LastError = kItemErrRights;
      return false;
    }
    const TGWWriteOptions options = ReadWriteOptions(Options, std::string(), session.Super);
    // Only listed contacts that lie in the folder get attachments and notices.
    std::vector<std::string> inFolder;
    // Gathered before anything is moved or removed, because the lookup needs the rows to be in
    // their folder still.
    for (const std::string& id : IDList) {
      std::string groupID, folder;
      if (GetItemGroupAndFolder(id, false, groupID, folder) && groupID == group.GroupID && folder == Folder)
        inFolder.push_back(id);
    }
    if (UseTrashRecovery(session, static_cast<size_t>(index), Options)) {
      if (!MoveItems(GroupSessionID, std::string(), kTrashFolderRequestID, std::string(), true, IDList, Extra, false))
        return false;
      NotifyContactsDeleted(session, group, inFolder, options.Notif);
      return true;
    }
    // A list narrows the delete to its contacts, in chunks; Extra is read
    // by the filter grammar.
    std::vector<std::string> conditions =
        IDList.empty() ? std::vector<std::string>{Extra} : BuildItemIDConditions(Extra, IDList, kContactIDColumn);
    TResultAttributes attributes;
    // Every condition is prepared before the transaction begins, so a refused filter returns with
    // nothing deleted.
    for (std::string& condition : conditions)
      if (!PrepareItemFilter(session, index, false, condition, std::string(), attributes, true)) return false;
    session.LastError = kItemErrDatabase;
    bool result = true;
    BeginSessionTransaction(session);
    try {
      if (!KeepRelated && !inFolder.empty()) {
        TAnsiStringList listed;
        for (const std::string& id : inFolder) listed.Add(id);
        // Runs once for the whole list, outside the loop over the chunks.
        DeleteItemsAttachments(session, static_cast<size_t>(index), group.GroupID, listed);
      }
      for (const std::string& condition : conditions) {
        constexpr size_t kAndSize = 4;  // "And "
        // "And X" becomes "(X)": the helpers put their own "And" in front, and the brackets hold
        // an Or inside X together. With no ids and no Extra the single condition is empty and
        // stays so, which takes in the whole folder.
        const std::string bare = condition.empty() ? condition : "(" + condition.substr(kAndSize) + ")";
        // Has to run before the contacts are deleted: the address rows are found through a
        // sub-select over the contacts, which would find nothing afterwards.
        if (!KeepRelated) {
          DeleteFolderContactLocations(session, group.GroupID, Folder, bare);
          DeleteFolderItemAttributes(session, group.GroupID, Folder, bare, false);
          DeleteFolderTagLinks(session, group.GroupID, Folder, bare, false);
        }
        // Takes the condition with its leading "And ", unlike the helpers above.
        const std::string sql = FormatFolderStatement(kDeleteFolderContactsKey, {group.GroupID, Folder}, condition);
        // The old result is tested last, so a failed chunk does not keep the later ones from
        // running, yet the total stays false. Were result tested first, the loop would skip every
        // statement after the first failure.
        result = !sql.empty() && ExecSessionSQL(session, sql, false) && result;
      }
    } catch (const std::exception&) {
      result = false;
    }
    if (!CommitSessionTransaction(session, false)) result = false;
    if (!result) return false;
    NotifyContactsDeleted(session, group, inFolder, options.Notif);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gs
