/*
 * Finds the connected sessions of a user, hands them stanzas, decides whether privacy rules block
 * a sender, and builds and sends messages for other components. Sessions are reached through the
 * registry under kIMRegistryLock; a stanza is handed over by setting Pending, appending to
 * PendingXML or to the account's pending.dat, and then setting the session's event. Some functions
 * call GetSessionsOfJID while already holding that lock, so it has to admit its holder again.
 * IMSendMessage does not touch sessions itself: it builds the XML with IMMessageXML and passes it
 * on through CallIMCommand.
 */
#include "im/IMUnitSessions.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitPaths.h"
#include "db/AccountRecords.h"
#include "im/IMService.h"
#include "im/IMUnitFiles.h"
#include "mime/MimeUnitAddress.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnitFiles.h"
#include "voip/SIPLocationCalls.h"

namespace gs {

namespace {

constexpr const char* kLookupLockTag = "IMUnit_1720";
constexpr const char* kSIPPresenceLockTag = "IMUnit_1657";
constexpr const char* kDeliverLockTag = "IMUnit_2435";
constexpr const char* kPendingWakeLockTag = "IMUnit_1911";
constexpr const char* kPrivacyLockTag = "IMUnit_2319";
constexpr const char* kXMPPTargetScheme = "xmpp:";
constexpr const char* kOnlineOnlyMark = "online";
constexpr const char* kDefaultElement = "message";

constexpr const char* kSubscriptionBothText = "both";
constexpr const char* kSubscriptionFromText = "from";
constexpr const char* kSubscriptionToText = "to";
constexpr const char* kSubscriptionNoneText = "none";

// Callers record what is pending first and wake last, so that the session finds its work. A
// session without an event is left to notice Pending by itself.
void Wake(TIMSessionObject& Session) {
  if (Session.Data.Event) Session.Data.Event->SetEvent();
}

// The lower-case bare JIDs are what sessions and rosters are keyed by.
std::string LowerBare(const std::string& JID) { return LowerCaseAscii(BareJID(JID)); }

// What a privacy rule needs of the owner's account: its IM folder, looked
// up once and only when a roster rule asks for it.
class TPrivacyOwner {
public:
  // Keeps a reference to Owner, so that string must outlive this object. An empty Folder means not
  // known yet.
  TPrivacyOwner(const std::string& Owner, std::string Folder) : FOwner(Owner), FFolder(std::move(Folder)) {
    FKnown = !FFolder.empty();
  }

  const std::string& Folder() {
    if (!FKnown) {
      // Set before the lookup, so that a failed one is not repeated for every further rule.
      FKnown = true;
      const std::string path = MailboxPathOfAddress(BareJID(FOwner), true);
      if (!path.empty()) FFolder = GetIMAccountPath(path);
    }
    return FFolder;
  }

  // The owner's roster entries for the sender, then (when it has none) the
  // domain's shared roster's. False when the owner's roster cannot be read.
  bool Entries(const std::string& SenderBare, const std::string& GroupFilter, TRoster& Found) {
    bool error = false;
    Found.clear();
    LoadRoster(Folder(), Found, SenderBare, GroupFilter, false, false, &error);
    // Kept apart from "no entry": an unreadable roster must not make the sender look like a
    // stranger, or a "none" rule would match.
    if (error) return false;
    // Also reached when the owner has the sender but not in the asked group. Shared entries count
    // as subscribed both ways, so they satisfy "both", "from" and "to", but not "none".
    if (Found.empty()) LoadRoster(DomainConfigFolder(FOwner), Found, SenderBare, GroupFilter, true, false, nullptr);
    return true;
  }

private:
  const std::string& FOwner;
  std::string FFolder;
  bool FKnown = false;
};

bool SubscriptionMatches(const std::string& Value, const TRoster& Entries) {
  // A sender without an entry has subscription "none". With one, "from" and "to" also match an
  // entry that is "both", and an unknown value matches nothing.
  if (Entries.empty()) return Value == kSubscriptionNoneText;
  const int32_t bits = Entries.front().SubscriptionValue & kSubscriptionBoth;
  if (Value == kSubscriptionBothText) return bits == kSubscriptionBoth;
  if (Value == kSubscriptionFromText) return (bits & kSubscriptionFrom) != 0;
  if (Value == kSubscriptionToText) return (bits & kSubscriptionTo) != 0;
  if (Value == kSubscriptionNoneText) return bits == 0;
  return false;
}

// Sender must already be in lower case, as IsBlockedByPrivacy passes it; only the rule's value is
// lowered here.
bool RuleMatches(const TPrivacyItem& Rule, const std::string& Sender, TPrivacyOwner& Owner) {
  switch (Rule.Type_) {
    case ptJID: {
      // JIDs compare without regard to case, so a rule typed with capitals
      // still blocks.
      const std::string value = LowerCaseAscii(Rule.Value);
      std::string candidate = Sender;
      if (value.find('/') == std::string::npos) candidate = BareJID(candidate);
      const size_t at = candidate.find('@');
      if (value.find('@') == std::string::npos && at != std::string::npos) candidate.erase(0, at + 1);
      return candidate == value;
    }
    case ptGroup: {
      TRoster found;
      // An unreadable roster leaves the rule unmatched, and the next rule is tried.
      return Owner.Entries(BareJID(Sender), Rule.Value, found) && !found.empty();
    }
    case ptSubscription: {
      TRoster found;
      return Owner.Entries(BareJID(Sender), std::string(), found) && SubscriptionMatches(Rule.Value, found);
    }
    case ptAll:
      return true;
    case ptNone:
      break;
  }
  return false;
}

bool ValidName(const std::string& Name) { return !Name.empty() && IsValidXMLName(Name); }

// Gives UTC in the old delay format: 0 becomes "19700101T00:00:00". The year counts from 1900 and
// the month from 0, hence the additions.
std::string DelayStamp(std::time_t Now) {
  std::tm utc{};
  gmtime_r(&Now, &utc);
  // Room for every field at its widest, so no stamp is ever cut short.
  char text[80];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

}  // namespace

// ---- finding sessions ----------------------------------------------------------------

bool GetSessionsOfJID(const std::string& JID, TIMSessionList& List, bool All, bool Single) {
  // A bare JID, or All, selects among all of the user's sessions: Single takes one, otherwise all
  // are given. For a full JID without All, Single has no effect. The list is a copy made under the
  // lock; callers take the lock again before they touch a session's Data.
  List.clear();
  const bool bare = All || JID.find('/') == std::string::npos;
  const std::string jid = LowerCaseAscii(JID);
  try {
    TThreadLockGuard guard(kIMRegistryLock, kLookupLockTag);
    const TIMSessionList* sessions = FindIMSessions(jid);
    if (!sessions) return false;
    if (bare && Single) {
      // The highest presence priority wins, and the earlier session on a tie: of 5, 7 and 7 the
      // second is taken.
      const TIMSessionPtr* best = nullptr;
      for (const TIMSessionPtr& session : *sessions)
        if (session && (!best || session->Data.Presence.Priority > (*best)->Data.Presence.Priority)) best = &session;
      if (best) List.push_back(*best);
    } else if (bare) {
      for (const TIMSessionPtr& session : *sessions)
        if (session) List.push_back(session);
    } else {
      for (const TIMSessionPtr& session : *sessions)
        if (session && LowerCaseAscii(session->Data.JID) == jid) List.push_back(session);
      // A resource that is not connected still reaches the user.
      if (List.empty() && sessions->back()) List.push_back(sessions->back());
    }
  } catch (const std::exception&) {
    // A half-filled list is not handed out; the caller sees no session at all.
    List.clear();
  }
  return !List.empty();
}

// For a bare JID this is the session of highest priority, for a full one that resource or, when it
// is not connected, another session of the user. Null when there is none.
TIMSessionPtr FirstSessionOf(const std::string& JID) {
  TIMSessionList list;
  return GetSessionsOfJID(JID, list, false, true) ? list.front() : nullptr;
}

// Data.JID is compared exactly, so JID has to be a session's full JID in its own spelling for that
// session to be left out of the count.
int32_t CountOtherSessions(const std::string& JID) {
  TThreadLockGuard guard(kIMRegistryLock, kLookupLockTag);
  const TIMSessionList* sessions = FindIMSessions(JID);
  if (!sessions) return 0;
  int32_t count = 0;
  for (const TIMSessionPtr& session : *sessions)
    if (session && session->Data.JID != JID) ++count;
  return count;
}

void IMUnit::SetIMSessionsSIPPresence(const std::string& JID, bool SIP) {
  try {
    // Held over the whole loop, because the presence is compared and changed in the sessions
    // themselves.
    TThreadLockGuard guard(kIMRegistryLock, kSIPPresenceLockTag);
    TIMSessionList sessions;
    GetSessionsOfJID(JID, sessions, false, false);
    for (const TIMSessionPtr& session : sessions) {
      TIMSessionData& data = session->Data;
      // A session that already has this state is not woken.
      if (data.Presence.SIP == SIP) continue;
      data.Presence.SIP = SIP;
      data.Pending = true;
      // Or-ed in, so that other flags still waiting are kept.
      data.PendingFlags |= kPendingSIPChanged;
      Wake(*session);
    }
  } catch (const std::exception&) {
  }
}

// ---- delivery --------------------------------------------------------------------------

bool DeliverToSessions(const std::string& JID, std::string& Stanza, const std::string& From) {
  // With a From, the first real element gets it as its sender and Stanza is written anew, which
  // the caller sees too. With an empty From the text goes out as it came, unparsed.
  if (!From.empty()) {
    TXMLObject root;
    root.ParseXML(Stanza);
    TXMLObject* element = nullptr;
    for (TXMLObject* child : root.Children())
      if (child->XMLType() == xtNone && !child->XMLTagView().empty()) {
        element = child;
        break;
      }
    // Nothing to stamp a sender on: nothing a client could take either.
    if (!element) return false;
    element->AddAttribute("from", From);
    Stanza = root.XML(false, false, 0);
  }
  TIMSessionList targets;
  // A full JID reaches one session, a bare JID every session of the user.
  if (JID.find('/') != std::string::npos) {
    if (TIMSessionPtr first = FirstSessionOf(JID)) targets.push_back(std::move(first));
  } else {
    GetSessionsOfJID(JID, targets, true, false);
  }
  for (const TIMSessionPtr& session : targets) {
    TThreadLockGuard guard(kIMRegistryLock, kDeliverLockTag);
    try {
      session->Data.Pending = true;
      session->Data.PendingXML += Stanza;
    } catch (const std::exception&) {
      // A session whose text could not be extended is skipped without a wake, and the others still
      // get theirs.
      continue;
    }
    Wake(*session);
  }
  // True says that a session was found, not that each one took the stanza.
  return !targets.empty();
}

bool QueuePendingData(const std::string& JID, const std::string& Stanza, bool All, bool Single) {
  const std::string path = MailboxPathOfAddress(BareJID(JID), true);
  const std::string folder = path.empty() ? std::string() : GetIMAccountPath(path);
  // No mailbox path for the address, or one that is refused: there is no folder to queue in.
  if (folder.empty()) return false;
  EnsureDirectory(folder, true);
  // Written before any session is woken, since a session woken earlier could read the file without
  // the new stanza.
  AppendPendingData(folder, JID, Stanza, All, Single);
  TIMSessionList sessions;
  GetSessionsOfJID(JID, sessions, All, Single);
  for (const TIMSessionPtr& session : sessions) {
    // The session reads pending.dat itself once woken.
    TThreadLockGuard guard(kIMRegistryLock, kPendingWakeLockTag);
    session->Data.Pending = true;
    Wake(*session);
  }
  // True with nobody connected as well; the stanza then waits in the file.
  return true;
}

// ---- privacy -------------------------------------------------------------------------

bool IsBlockedByPrivacy(TPrivacySource Kind, const std::string& From, const std::string& FallbackFrom,
                        const std::string& Owner, const TPrivacy* Privacy) {
  const std::string sender = LowerCaseAscii(From.empty() ? FallbackFrom : From);
  // The owner compares without regard to case too: "Alice@" writing to
  // "alice@" is still the owner.
  if (sender.empty() || Owner.empty() || BareJID(sender) == LowerBare(Owner)) return false;
  // The result is False when no rule matches and also when an exception ends the check.
  try {
    TPrivacy privacy;
    std::string folder;
    if (Privacy) {
      // The folder stays empty here; TPrivacyOwner looks it up if a group or subscription rule
      // needs it.
      privacy = *Privacy;
    } else {
      bool haveSession = false;
      {
        TThreadLockGuard guard(kIMRegistryLock, kPrivacyLockTag);
        if (const TIMSessionPtr session = FirstSessionOf(Owner)) {
          haveSession = true;
          // Copied under the lock, so that the rules can read roster files after it is released.
          privacy = session->Data.Privacy;
          folder = GetIMAccountPath(session->Data.UserData.MailboxPath);
        }
      }
      if (!haveSession) {
        TUserSetting account;
        // An owner without a user account has no lists, so nothing is blocked.
        if (!GetAccountOfType(BareJID(Owner), account, aaUser)) return false;
        folder = GetIMAccountPath(account.Get(UserFields::MailBoxPath));
        // No session has chosen an active list: the default list speaks for
        // the account.
        LoadPrivacyLists(folder, privacy, nullptr, std::string(), true, true);
      }
    }
    TPrivacyOwner owner(Owner, folder);
    for (const TPrivacyItem& rule : privacy.List) {
      // Kind indexes the rule's Source flags, so one beyond them skips the rule instead of reading
      // past the end.
      if (Kind >= rule.Source.size() || !rule.Source[Kind]) continue;
      if (RuleMatches(rule, sender, owner)) return rule.Action == paDeny;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// ---- messages from other components --------------------------------------------------

std::string IMXMLText(const std::string& Text) {
  std::string text = SanitizedUTF8(Text, ' ');
  // XML 1.0 admits no control characters below 0x20 except tab, line feed and carriage return, not
  // even escaped ones.
  std::erase_if(text, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20; without the
    // cast every non-ASCII letter would be erased.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
  });
  return text;
}

std::string IMMessageXML(const std::string& From, const std::string& Target, const std::string& Subject,
                         const std::string& Body, const std::string& Type, const std::string& Extra,
                         const std::string& ElementName, const TIMMessageAttributes& Attributes, bool Delayed,
                         std::time_t Now) {
  const std::string name = ElementName.empty() ? std::string(kDefaultElement) : ElementName;
  // Values can be escaped but names cannot, so one bad element or attribute name refuses the whole
  // message with "".
  if (!ValidName(name)) return std::string();
  for (const TIMMessageAttribute& attribute : Attributes)
    if (!ValidName(attribute.Attr)) return std::string();
  const std::string sender = IMXMLText(ExtractAddress(From, true));
  TXMLObject element;
  element.SetXMLTagName(name);
  element.AddAttribute("from", sender);
  element.AddAttribute("to", IMXMLText(Target));
  element.AddAttribute("type", IMXMLText(Type), xetXML, false);
  for (const TIMMessageAttribute& attribute : Attributes)
    element.AddAttribute(attribute.Attr, IMXMLText(attribute.Value));
  const size_t open = From.find('<');
  if (open != std::string::npos && open >= 1) {
    std::string nick = IMXMLText(From.substr(0, open));
    std::erase(nick, '"');
    nick = Trim(nick);
    if (!nick.empty()) element.AddChild("nick", nick)->AddAttribute("xmlns", kNickNamespace);
  }
  if (!Subject.empty()) element.AddChild("subject", IMXMLText(Subject));
  // Added even when empty, unlike the subject.
  element.AddChild("body", IMXMLText(Body));
  // The stamp tells the client when a message was sent that could not be delivered at once; one
  // without a body gets none.
  if (!Body.empty() && Delayed) {
    TXMLObject* delay = element.AddChild("x", std::string());
    delay->AddAttribute("from", sender);
    delay->AddAttribute("stamp", DelayStamp(Now));
    delay->AddAttribute("xmlns", kLegacyDelayNamespace);
  }
  if (!Extra.empty()) element.AddChild(std::string(), Extra, xetNone);
  return element.XML(false, false, 0);
}

bool IMSendMessage(const std::string& From, const std::string& To, const std::string& Subject,
                   const std::string& Body, const std::string& Type, const std::string& Extra,
                   const std::string& ElementName, const TIMMessageAttributes& Attributes) {
  try {
    std::string target = ExtractAddress(To, true);
    bool onlineOnly = false;
    const size_t scheme = target.find(kXMPPTargetScheme);
    if (scheme != std::string::npos) {
      target.erase(0, scheme + std::char_traits<char>::length(kXMPPTargetScheme));
      const size_t question = target.find('?');
      if (question != std::string::npos) {
        onlineOnly = target.find(kOnlineOnlyMark, question + 1) != std::string::npos;
        target.resize(question);
      }
    }
    TUserSetting account;
    int32_t handle = 0;
    // Refuses a target without a user account. A handle of 0 means not connected: that ends an
    // online-only message here and makes any other carry the delay stamp.
    if (!ReadLastDat(target, account, handle, nullptr)) return false;
    if (onlineOnly && handle == 0) return false;
    const std::string xml =
        IMMessageXML(From, target, Subject, Body, Type, Extra, ElementName, Attributes, handle == 0, std::time(nullptr));
    // IMMessageXML gave "" because of an invalid name.
    if (xml.empty()) return false;
    std::string reply;
    return CallIMCommand(reply, kIMSendMessageCommandName, target, ExtractAddress(From, true), xml, std::string(), 0,
                         nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- the unit ------------------------------------------------------------------------

void InitializeIMUnitSessions() { gs::SetIMSessionsSIPPresence(&IMUnit::SetIMSessionsSIPPresence); }

void FinalizeIMUnitSessions() {
  // Only what this unit served is taken back.
  const TIMSessionsSIPPresence previous = gs::SetIMSessionsSIPPresence(nullptr);
  // The setter returns the handler it replaces, so ours can only be recognised after the swap; a
  // foreign one is put back.
  if (previous != &IMUnit::SetIMSessionsSIPPresence) gs::SetIMSessionsSIPPresence(previous);
}

}  // namespace gs
