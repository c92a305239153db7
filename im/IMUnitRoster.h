// Part of unit IMUnit: changes to a user's roster. A set of items is applied
// to the roster file and pushed to the user's connected sessions; a removed
// contact is told the subscription has ended, through its own roster and
// pending.dat when it is local, through a server-to-server stream when not.
//
// One named lock per roster file spans each read, change and save, so two
// updates of one roster never lose either.
#pragma once

#include <cstdint>
#include <string>

#include "db/StructureUnit.h"
#include "im/IMUnit.h"

namespace gs {

inline constexpr const char* kRosterNamespace = "jabber:iq:roster";
inline constexpr const char* kRosterLoadError = "im.exe: error loading roster from ";

// The roster's text for subscription bits: "remove", "both", "from", "to"
// or "none".
std::string SubscriptionText(int32_t Bits);
// A fresh iq id: "tks_" and eight random letters from "a" to "y".
std::string NewIQId();

// Applies Items to the roster of Folder (Owner's IM folder) and pushes them
// to PushTo's sessions (empty: the owner's). KeepSubscription keeps each
// item's own subscription; otherwise the entry's replaces it, or with Merge
// is or-ed in (and Merge fills an item's empty groups and name from the
// entry). CopyAsk takes the entry's ask. True when the roster was written.
bool UpdateRoster(const std::string& Owner, const std::string& Folder, const TRoster& Items, bool KeepSubscription,
                  const std::string& PushTo, bool CopyAsk, bool Merge);
// The changes that make Folder's roster hold, for the contacts of Domain,
// exactly NewItems: the absent ones with Remove set, then the new ones.
void MergeRoster(const std::string& Domain, const std::string& Folder, const TRoster& NewItems, TRoster& Changes);
// Tells Contact that Owner ended both directions of their subscription.
// Always True.
bool SendUnsubscribe(const std::string& Owner, const std::string& Contact);
// Clears every subscription of the account's roster entries for JID. True
// when one changed and the roster was saved.
bool ClearRosterSubscription(const TUserSetting& Account, const std::string& JID);

// The unit: makes the table of roster file locks; the finalisation frees it.
void InitializeIMUnitRoster();
void FinalizeIMUnitRoster();

}  // namespace gs
