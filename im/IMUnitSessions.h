// Part of unit IMUnit: reaching a user's connected sessions from the rest of
// the server. Lookups of a user's sessions, the SIP registrar's presence
// flag, stanzas appended to the sessions' queues or parked in the account's
// pending.dat, the screening of incoming stanzas against the owner's privacy
// list, and the instant message made from a mail.
//
// A session handed out here is a shared reference: it stays valid after the
// registry lock is left; its fields are changed under thread lock 0 only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "im/IMUnit.h"

namespace gs {

inline constexpr const char* kIMSendMessageCommandName = "IMSendMessage";
inline constexpr const char* kNickNamespace = "http://jabber.org/protocol/nick";
inline constexpr const char* kLegacyDelayNamespace = "jabber:x:delay";

// The sessions of a JID, List emptied first. A bare JID (or All): every
// session of the user, or with Single only the first of the highest
// priority. A full JID: the sessions with that JID (any letter case), else
// the user's last session. True when List holds one.
bool GetSessionsOfJID(const std::string& JID, TIMSessionList& List, bool All, bool Single);
// The first session GetSessionsOfJID gives with Single; null when none.
TIMSessionPtr FirstSessionOf(const std::string& JID);
// The sessions of the JID's user whose full JID is not exactly JID.
int32_t CountOtherSessions(const std::string& JID);

// The registrar's call (voip's seam of the same name, hence the namespace):
// every session of the JID whose SIP flag differs gets it, is marked pending
// with the SIP-changed flag and is woken.
namespace IMUnit {
void SetIMSessionsSIPPresence(const std::string& JID, bool SIP);
}  // namespace IMUnit

// Appends the stanza to the queues of the JID's sessions (a full JID: its
// first session; a bare one: all) and wakes them. A non-empty From replaces
// the stanza's "from" first, and Stanza becomes the rewritten text. True
// when a session was reached.
bool DeliverToSessions(const std::string& JID, std::string& Stanza, const std::string& From);
// Parks the stanza in the account's pending.dat and wakes the sessions that
// All and Single select. False, nothing done, when the account has no IM
// folder.
bool QueuePendingData(const std::string& JID, const std::string& Stanza, bool All, bool Single);

// Whether the owner's privacy rules block a stanza of the kind from the
// sender (From, else FallbackFrom). Privacy null: the owner's first session's
// record, or with no session the account's default list.
bool IsBlockedByPrivacy(TPrivacySource Kind, const std::string& From, const std::string& FallbackFrom,
                        const std::string& Owner, const TPrivacy* Privacy);

// Text from outside as XML character data: well-formed UTF-8 (other bytes
// become spaces) without the control characters XML 1.0 forbids.
std::string IMXMLText(const std::string& Text);
// The message element IMSendMessage hands on for Target: Delayed (the
// target not connected) adds the legacy delay stamp of Now for a message
// with a body. Empty for an element or attribute name XML does not allow.
std::string IMMessageXML(const std::string& From, const std::string& Target, const std::string& Subject,
                         const std::string& Body, const std::string& Type, const std::string& Extra,
                         const std::string& ElementName, const TIMMessageAttributes& Attributes, bool Delayed,
                         std::time_t Now);
// Sends a message to an account of this server through the IM service. To
// may be "xmpp:" + JID, with "?online" for a connected account only. False
// for an address without account, a disconnected account asked "online",
// and a failed service call.
bool IMSendMessage(const std::string& From, const std::string& To, const std::string& Subject,
                   const std::string& Body, const std::string& Type, const std::string& Extra,
                   const std::string& ElementName, const TIMMessageAttributes& Attributes);

// The unit: serves the registrar's presence seam; the finalisation takes it
// back.
void InitializeIMUnitSessions();
void FinalizeIMUnitSessions();

}  // namespace gs
