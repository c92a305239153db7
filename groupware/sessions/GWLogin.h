// Unit GWLogin: the groupware login (anonymous "anyone", the configured
// superuser, accounts of the account store), the creation of an owner with
// its primary group, the filling of a new session with its owner, the
// superuser's switch to an account, and the logout.
#pragma once

#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"

namespace gs {

inline constexpr const char* kSessionFinishedLog = "Session %s finished (%s)";
inline constexpr const char* kNewOwnerDayStart = "8";
inline constexpr const char* kNewOwnerDayEnd = "16";

// The superuser's password: the service token, else the private secrets
// file, else the settings record's field. Never logged.
std::string SuperUserPassword();

// The new session's id; empty when no session is made.
std::string LoginAuthenticate(std::string Email, const std::string& Password, const std::string& IP, int32_t Method,
                              const std::string& Challenge);
// Whether Response proves the superuser's credential by Method (0 plain, 1
// MD5, 2 CRAM-MD5, 5 SHA-1); on success Setting is an empty record with the
// administrator property.
bool SuperUserAuthenticate(int32_t Method, const std::string& Response, const std::string& Challenge,
                           TUserSetting& Setting);
// The owner row (a new id unless GivenOwnerID) and its primary group with
// the default folders of Flags.
bool CreateOwner(const std::string& Email, TGWSessionObject* Session, std::string& OwnerID, uint32_t Flags,
                 const std::string& GivenOwnerID, const std::string& GroupID);
bool CreateOwnerGroup(TGWSessionObject* Session, const std::string& OwnerID, const std::string& Email, uint32_t Flags,
                      std::string GroupID);
void SetSessionTimeZone(TGWSessionObject& Session);
void InitSessionOwner(TGWSessionObject& Session, const std::string& OwnerID, const std::string& Email,
                      const TOwnerParams& Params, const TUserSetting& Account);
// Appends a group session (ids cut to 127 characters).
void AddGroupSessionEntry(TGWSessionObject& Session, const std::string& GroupID, const std::string& GroupOwner,
                          const TGroupRights& Rights);

// The vCard text of a card built from the session's account: FN and name
// parts from the account's name (its first alias when it has none), the
// session's address and its free/busy URL. Without a session, an empty
// card.
std::string OwnCardFromAccount(const TGWSessionObject* Session);

// AuthInfo: method name "|" challenge ["|" ...].
std::string LoginUser(const std::string& Email, const std::string& Password, const std::string& IP,
                      const std::string& AuthInfo);
bool SubstituteUser(const std::string& SessionID, const std::string& Email);
std::string CreateUser(const std::string& SessionID, const std::string& Email, uint32_t FolderSet);
bool LogoutUser(const std::string& SessionID);
bool BeginTransaction(const std::string& SessionID);
bool CommitTransaction(const std::string& SessionID);

}  // namespace gs
