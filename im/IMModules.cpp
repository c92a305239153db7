/*
 * Loads shared libraries as instant messaging modules and answers the calls they make back into
 * the server. LoadIMModule records the module id, checks the file's place, binds its functions and
 * starts it with a parameter text and IMModuleCallback. The callback then turns each command into
 * stanza handling, a data lookup, a log line or a SOCKS request. The registry exists between
 * InitializeIMModules and FinalizeIMModules, and outside that span lookups find nothing. Its lock
 * must be re-entrant, since LoadIMModule holds it while calling FindIMModule and ModuleInit.
 */
#include "im/IMModules.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/ThreadLocks.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "db/AccountRecords.h"
#include "groupware/records/GWPhotoCache.h"
#include "im/IMSettings.h"
#include "im/IMUnitFiles.h"
#include "im/IMUnitRoster.h"
#include "im/IMUnitSessions.h"
#include "mime/MimeUnitText.h"
#include "net/ServiceCommand.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitServer.h"

namespace gs {

namespace {

constexpr const char* kModuleLoadLockTag = "IMModules_303";
constexpr const char* kModuleLastLockTag = "IMModules_220";
constexpr const char* kModuleFindLockTag = "IMModules_Find";
constexpr const char* kModuleRegistryLockTag = "IMModules_Copy";
constexpr const char* kModuleNameLockTag = "IMModules_UserName";
constexpr const char* kLoadLibraryAPI = "LoadLibrary";
constexpr const char* kRefusedPathText = "IM module %s: %s lies outside the installation and module folders, not loaded";

constexpr const char* kDataSettings = "settings";
constexpr const char* kDataUserName = "username";
constexpr const char* kDataUserAdmin = "useradmin";

constexpr const char* kMessageTag = "message";
constexpr const char* kIQTag = "iq";
constexpr const char* kVCardNamespace = "vcard-temp";
constexpr const char* kTypeResult = "result";
constexpr const char* kTypeSet = "set";
constexpr const char* kItemTag = "item";
constexpr const char* kGroupTag = "group";
constexpr const char* kGroupJoin = ";;";
constexpr const char* kSubscriptionRemoveText = "remove";

// Loaded has an entry for each module id tried, failed ones included. Active holds copies of the
// entries that started with KeepActive set, so a later change to Loaded does not reach them.
struct TModuleRegistry {
  std::vector<TModule> Loaded;
  std::vector<TModule> Active;
  bool ModulesActive = false;
  // The libraries of the modules that answered ModuleInit; pinned, so
  // freeing these objects never unmaps a module that holds the callback.
  std::vector<std::unique_ptr<TLoadedLibrary>> Libraries;
};
constinit TModuleRegistry* gRegistry = nullptr;

// Modules may pass null pointers, from which a std::string must not be built.
std::string Text(const char* Value) { return Value ? std::string(Value) : std::string(); }

// The folder of a path, with its last delimiter.
std::string FolderOf(const std::string& Path) {
  // "/opt/m/a.so" gives "/opt/m/"; a name without a slash gives "".
  const size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

// The path with every link resolved; "" when it does not exist.
std::string RealPath(const std::string& Path) {
  if (Path.empty()) return std::string();
  char resolved[PATH_MAX];
  return ::realpath(Path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The root is resolved as well, so a linked folder still matches a canonical path. The added slash
// keeps "/opt/im" from matching "/opt/im-old/a.so", and a root that is empty or does not exist
// admits nothing.
bool UnderRoot(const std::string& Root, const std::string& Canonical) {
  std::string root = RealPath(Root);
  if (root.empty()) return false;
  if (root.back() != '/') root += '/';
  return Canonical.size() > root.size() && Canonical.compare(0, root.size(), root) == 0;
}

// Modules come only from the installation folder or the configured module
// folder, and are opened by their canonical path, so neither a relative
// name nor the loader's search order decides which file runs.
bool ModulePathAllowed(const std::string& Canonical) {
  return UnderRoot(InstallPath(), Canonical) || UnderRoot(IMSettings().IMModuleFolder, Canonical);
}

// Whatever is neither a message nor an iq counts as incoming presence, an empty tag included.
TPrivacySource StanzaKind(const std::string& Tag) {
  if (Tag == kMessageTag) return psMessage;
  if (Tag == kIQTag) return psIQ;
  return psPresenceIn;
}

// Any other text, a missing attribute included, gives no bits.
int32_t SubscriptionBits(const std::string& Text) {
  if (Text == "from") return kSubscriptionFrom;
  if (Text == "to") return kSubscriptionTo;
  if (Text == "both") return kSubscriptionBoth;
  return 0;
}

TRosterItem RosterItemOf(const TXMLObject& Element) {
  TRosterItem item;
  item.JID = Element.Attribute("jid");
  // A user's address loses its resource, "ann@host/desk" becoming "ann@host"; an address without
  // "@" is kept whole.
  if (item.JID.find('@') != std::string::npos) item.JID = BareJID(item.JID);
  item.Name = Element.Attribute("name");
  for (const TXMLObject* group : Element.ChildArray(kGroupTag)) {
    // Groups "Friends" and "Work" are stored as "Friends;;Work".
    if (!item.Groups.empty()) item.Groups += kGroupJoin;
    item.Groups += group->Value();
  }
  item.Ask = Element.Attribute("ask");
  const std::string subscription = Element.Attribute("subscription");
  if (subscription == kSubscriptionRemoveText) {
    item.Remove = true;
    item.SubscriptionValue = kSubscriptionRemove;
  } else {
    item.SubscriptionValue = SubscriptionBits(subscription);
  }
  item.FType = Element.Attribute("type");
  return item;
}

// A roster result or push of the module for the user: applied to the
// user's roster file when the user has an account here.
void ApplyModuleRoster(const std::string& MID, const std::string& JID, const TXMLObject& Query, bool Result) {
  TRoster items;
  for (const TXMLObject* element : Query.ChildArray(kItemTag)) items.push_back(RosterItemOf(*element));
  TUserSetting account;
  // A user without an account or without a messaging folder has no roster file to change, so the
  // items are dropped.
  if (!GetAccountSetting(BareJID(JID), account)) return;
  const std::string folder = GetIMAccountPath(account.Get(UserFields::MailBoxPath));
  if (folder.empty()) return;
  // A push already names just the changed items and is applied directly. A result is first merged
  // with what is stored, and only the changes MergeRoster gives go to UpdateRoster.
  if (!Result) {
    UpdateRoster(JID, folder, items, false, std::string(), false, true);
    return;
  }
  TRoster changes;
  MergeRoster(MID, folder, items, changes);
  UpdateRoster(JID, folder, changes, false, std::string(), false, true);
}

void ModuleStanza(const std::string& MID, const std::string& JID, const std::string& Stanza) {
  const std::string tag = XMLFirstTagName(Stanza);
  const std::string from = XMLGetAttribute(Stanza, "from");
  // The privacy test works on the raw text before parsing, so a blocked stanza reaches neither the
  // photo cache, the roster, the log nor a session.
  if (IsBlockedByPrivacy(StanzaKind(tag), from, from, JID, nullptr)) return;

  TXMLObject document;
  document.ParseXML(Stanza);
  TXMLObject* root = nullptr;
  // Picks the first ordinary element with a tag name, passing over other nodes that may stand
  // before it.
  for (TXMLObject* child : document.Children())
    if (child->XMLType() == xtNone && !child->XMLTagView().empty()) {
      root = child;
      break;
    }
  if (root && !root->Children().empty()) {
    // Only the first child of the stanza is examined; a vCard or roster placed later is delivered
    // like any other content.
    TXMLObject* payload = root->Children().front();
    const std::string ns = payload->Attribute("xmlns");
    const std::string type = root->Attribute("type");
    if (ns == kVCardNamespace && type == kTypeResult) {
      // The key is the sender's bare address in lower case. Unlike a roster, the vCard is still
      // delivered to the sessions below.
      TGWPhotoCache::XMPPSetItemCache(LowerCaseAscii(BareJID(root->Attribute("from"))), payload->XML(false, false, 0));
    } else if (ns == kRosterNamespace && (type == kTypeSet || type == kTypeResult)) {
      ApplyModuleRoster(MID, JID, *payload, type == kTypeResult);
      return;
    }
  }
  if (IMSettings().IMLogMessages && tag == kMessageTag)
    LogMessageStanza(from, XMLGetAttribute(Stanza, "to"), Stanza);
  std::string stanza = Stanza;
  DeliverToSessions(JID, stanza, std::string());
}

// The result is an address or a plain number, depending on the name asked for. "settings" needs no
// session and is answered first; for the others 0 also means that the user has no session, so for
// "useradmin" it does not tell that apart from an ordinary user.
uintptr_t ModuleData(const std::string& JID, const std::string& Data) {
  if (Data == kDataSettings) return reinterpret_cast<uintptr_t>(MailServer().Data());
  const TIMSessionPtr session = FirstSessionOf(JID);
  if (!session) return 0;
  if (Data == kDataUserName) {
    // The module reads the name as a short string of the session's own.
    TThreadLockGuard lock(kIMRegistryLock, kModuleNameLockTag);
    SetModuleShortString(session->ModuleUserName.data(), session->Data.UserData.Name);
    return reinterpret_cast<uintptr_t>(session->ModuleUserName.data());
  }
  if (Data == kDataUserAdmin) return session->Data.UserData.Admin ? 1 : 0;
  return 0;
}

// A failed call gives an empty text, which the module then reads as a string of length zero.
std::string SOCKSCall(const std::string& MID, const std::string& JID, const std::string& Data) {
  TServiceCommandArgs args;
  args.A[0] = kSOCKSCallCommand;
  args.A[1] = MID;
  args.A[2] = JID;
  args.A[3] = Data;
  std::string reply;
  // Inside the control service itself its own handler answers.
  if (!CallControlCommand(reply, args, 0, nullptr, true)) reply.clear();
  return reply;
}

}  // namespace

// Writes a length byte and then the text without a terminator: "abc" becomes 3, 'a', 'b', 'c'.
// Buffer must hold kModuleShortStringSize bytes, and longer text is cut to one less than that. The
// constant may not exceed 256, or the length would not fit its byte.
void SetModuleShortString(void* Buffer, const std::string& Text) {
  if (!Buffer) return;
  const size_t length = std::min(Text.size(), kModuleShortStringSize - 1);
  auto* bytes = static_cast<uint8_t*>(Buffer);
  bytes[0] = static_cast<uint8_t>(length);
  std::memcpy(bytes + 1, Text.data(), length);
}

std::string IMModuleParams(const std::string& Path, const std::string& ExtraParams, const std::string& Description) {
  const TIMSettings& settings = IMSettings();
  const std::string port = std::to_string(settings.SOCKSPort);
  std::string params = "desc=" + URLEncode(Description);
  params += "&logging=" + std::to_string(settings.IMModuleLogging);
  params += "&installpath=" + URLEncode(InstallPath());
  params += "&configpath=" + URLEncode(ConfigPath());
  params += "&modulepath=" + URLEncode(FolderOf(Path));
  params += "&socksport=" + port;
  // The same number once more: modules read the port under both names.
  params += "&socksserver=" + port;
  params += "&socksserverip=" + URLEncode(settings.SOCKSServerIP);
  // ExtraParams is added as it stands, while the texts above are encoded so that "&" or "=" in a
  // path cannot split the list. It must therefore already be in "name=value" form, with its values
  // encoded.
  params += "&" + ExtraParams;
  return params;
}

// Gives the position in Loaded, ignoring ASCII case, or -1. Entries are not removed while the
// registry lives, so a position stays valid.
int32_t FindIMModule(const std::string& MID) {
  TThreadLockGuard lock(kIMRegistryLock, kModuleFindLockTag);
  if (!gRegistry) return -1;
  for (size_t i = 0; i < gRegistry->Loaded.size(); ++i)
    if (SameTextAscii(gRegistry->Loaded[i].MID, MID)) return static_cast<int32_t>(i);
  return -1;
}

bool LoadIMModule(const std::string& MID, const std::string& Path, const std::string& ExtraParams,
                  const std::string& Description, bool KeepActive) {
  if (Path.empty()) return false;
  std::string path = Path;
  NormalizePathDelimitersShort(path);
  // Held until the return, ModuleInit included, so two threads cannot both find the same module id
  // free and load it twice.
  TThreadLockGuard lock(kIMRegistryLock, kModuleLoadLockTag);
  try {
    if (!gRegistry || FindIMModule(MID) >= 0) return false;
    TModule entry;
    entry.MID = MID;
    // The entry is added before the file is looked at, so every failure below, an exception
    // included, leaves the module id taken.
    gRegistry->Loaded.push_back(entry);
    const size_t index = gRegistry->Loaded.size() - 1;
    // A relative path starts from the installation folder, not the working directory:
    // "modules/a.so" under "/opt/gs/" becomes "/opt/gs/modules/a.so".
    if (!IsAbsolutePath(path)) path = FolderWithDelimiter(InstallPath()) + path;
    const std::string canonical = RealPath(path);
    if (canonical.empty()) {
      LogAPIError(kLoadLibraryAPI, path, false, 0);
      return false;
    }
    if (!ModulePathAllowed(canonical)) {
      WriteLogFmt(ltError, kLogSystemSource, kRefusedPathText, {MID, canonical}, 1, 0);
      return false;
    }
    auto library = std::make_unique<TLoadedLibrary>();
    if (!library->Load(std::vector<std::string>{canonical})) {
      // The loader's own text says why (a missing file, a wrong format).
      LogAPIError(kLoadLibraryAPI, "'" + path + "' " + library->LastError(), true, 0);
      return false;
    }
    TModule module;
    module.MID = MID;
    library->Bind(module.ModuleInit, kModuleInitName);
    library->Bind(module.ModuleDone, kModuleDoneName);
    library->Bind(module.ModuleXML, kModuleXMLName);
    bool loaded = false;
    // Only ModuleInit is required; the other two functions are not tested here, so code that calls
    // them has to check for null.
    if (module.ModuleInit) {
      // The parameters are built from the path as configured, so "modulepath" names that folder
      // even when the file is a link to another one.
      module.Params = IMModuleParams(path, ExtraParams, Description);
      // The handle is the address of the wrapper object, not the system's library handle. It stays
      // right when ownership moves into Libraries below.
      module.MHandle = reinterpret_cast<uintptr_t>(library.get());
      // Stored before ModuleInit runs, so anything it reaches on this thread through the callback
      // already sees the complete entry.
      gRegistry->Loaded[index] = module;
      // Zero means success. Both texts belong to this call, so a module that needs them later must
      // copy them.
      loaded = module.ModuleInit(MID.c_str(), module.Params.c_str(), IMModuleCallback) == 0;
    }
    if (!loaded) {
      // The entry stays, so the MID is never tried again.
      TModule& entry = gRegistry->Loaded[index];
      // The library was not pinned and is released on return, so no pointer into it may stay in
      // the entry.
      entry.MHandle = 0;
      entry.ModuleInit = nullptr;
      entry.ModuleDone = nullptr;
      entry.ModuleXML = nullptr;
      return false;
    }
    // Pinned before the push_back, which can throw: the started module then stays mapped even if
    // storing its library fails.
    library->KeepLoaded();
    gRegistry->Libraries.push_back(std::move(library));
    if (KeepActive) {
      gRegistry->Active.push_back(gRegistry->Loaded[index]);
      gRegistry->ModulesActive = true;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Entry point for module code, so standard exceptions end here and become 0. What the return value
// means depends on the command; text answers go into SID instead, as short strings.
extern "C" uintptr_t IMModuleCallback(const char* MID, const char* JID, void* SID, const char* Data,
                                      uint8_t Command) {
  try {
    const std::string mid = Text(MID);
    const std::string jid = Text(JID);
    const std::string data = Text(Data);
    switch (static_cast<TIMModuleCommand>(Command)) {
      case immcXML:
        ModuleStanza(mid, jid, data);
        return 0;
      case immcData:
        return ModuleData(jid, data);
      case immcLog:
        WriteLog(ltIM, kLogSystemSource, mid + ":" + jid + ":" + data, 1, 0);
        return 0;
      case immcLast: {
        TThreadLockGuard lock(kIMRegistryLock, kModuleLastLockTag);
        return static_cast<uintptr_t>(CountOtherSessions(jid));
      }
      case immcLocalMasterIP: {
        // Without a configured master address the server's own host name is given.
        const std::string master = IMSettings().MasterAddress;
        SetModuleShortString(SID, master.empty() ? ServerHostName() : master);
        return 0;
      }
      case immcSocksCall:
        // The request is made even when SID is null; only the answer is then lost.
        SetModuleShortString(SID, SOCKSCall(mid, jid, data));
        return 0;
      case immcMaintenance:
        return 0;
    }
  } catch (const std::exception&) {
  }
  return 0;
}

// Gives a copy, so the caller can walk the list and call modules without holding the lock.
std::vector<TModule> LoadedModules() {
  TThreadLockGuard lock(kIMRegistryLock, kModuleRegistryLockTag);
  return gRegistry ? gRegistry->Loaded : std::vector<TModule>();
}

std::vector<TModule> ActiveModules() {
  TThreadLockGuard lock(kIMRegistryLock, kModuleRegistryLockTag);
  return gRegistry ? gRegistry->Active : std::vector<TModule>();
}

// Set by the first module loaded with KeepActive and not cleared while the registry lives; it
// spares callers the copy that ActiveModules makes.
bool ModulesActive() {
  TThreadLockGuard lock(kIMRegistryLock, kModuleRegistryLockTag);
  return gRegistry && gRegistry->ModulesActive;
}


void InitializeIMModules() {
  TThreadLockGuard lock(kIMRegistryLock, kModuleRegistryLockTag);
  // A repeated call keeps the registry and the modules in it.
  if (!gRegistry) gRegistry = new TModuleRegistry;
}

void FinalizeIMModules() {
  TModuleRegistry* registry = nullptr;
  {
    TThreadLockGuard lock(kIMRegistryLock, kModuleRegistryLockTag);
    // Detached under the lock and freed after it, so a concurrent reader finds either the whole
    // registry or none, and the library objects are destroyed without the lock held.
    registry = std::exchange(gRegistry, nullptr);
  }
  delete registry;
}

}  // namespace gs
