/*
 * Takes the attachments out of a message, stores them in the groupware and puts download links in
 * their place. ParcelLinkMessage runs the steps in a fixed order over one TParcelLinkState: parse,
 * select and extract, store, insert texts and headers, save. Storing fills each item's
 * TAttachmentData with the link and the groupware ids that the later steps read, so it must come
 * before the texts are built. The ZIP link is made last, in a groupware session of its own, when a
 * rendered template first asks for it. The message file is replaced only at the very end.
 */
#include "security/ParcelLinkUnit.h"

#include <sys/stat.h>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "accounts/AccountUnitLookup.h"
#include "crypto/MD5.h"
#include "crypto/SecretBytes.h"
#include "mime/MailParser.h"
#include "mime/MailParserHelperUnit.h"
#include "mime/MimeUnitHeaderWords.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/ControlTools.h"
#include "runtime/GroupwareLogin.h"
#include "security/ContentSecuritySettings.h"
#include "security/ParcelLinkTemplates.h"
#include "security/SystemVariableUnit.h"
#include "security/VcardBufferUnit.h"
#include "smtp/SMTPUnit.h"

namespace gs {

namespace {

constexpr const char* kDefaultGWParams = "EvnNote=ParcelLink";
constexpr const char* kRFC822Type = "message/rfc822";
constexpr const char* kContentIDHeader = "Content-ID: ";
constexpr const char* kAllGroups = "*";
constexpr const char* kFileFolderType = "F";
constexpr const char* kZipNameFormat = "yyyy-mm-dd_hhnn";
constexpr const char* kZipExtension = ".zip";
constexpr const char* kPartsFolderSuffix = "_parts/";

// The groupware's commands.
constexpr const char* kCreateUser = "CreateUser";
constexpr const char* kOpenFolder = "OpenFolder";
constexpr const char* kAddFolder = "AddFolder";
constexpr const char* kProposeFreeFileName = "ProposeFreeFileName";
constexpr const char* kAddEventInfo = "AddEventInfo";
constexpr const char* kAddAttachment = "AddAttachment";
constexpr const char* kGetAttachmentPath = "GetAttachmentPath";
constexpr const char* kGetLastError = "GetLastError";
constexpr const char* kDeleteAttachments = "DeleteAttachments";
constexpr const char* kDeleteEvent = "DeleteEvent";
constexpr const char* kPathLock = "LOCK";
constexpr const char* kPathUnlock = "UNLOCK";
constexpr const char* kPathTicket = "TICKET";
constexpr const char* kPathURL = "URL";
constexpr const char* kTicketParam = "TICKET=";
constexpr const char* kDeleteEventFlags = ";NORECOVERY";

// The calendar definitions of file items.
constexpr const char* kFileClassKey = "EVENTCLASSFILE";
constexpr const char* kFileShareKey = "EVENTPUBLIC";
constexpr const char* kFileAttachmentKey = "ATTACHMENTFILE";

constexpr int32_t kGroupwareError9 = 9;
constexpr int32_t kGroupwareError8 = 8;

// The data is set by SelectParcelLinkAttachments; callers that use the result unchecked need an
// item that went through it.
TAttachmentData* DataOf(TMailParserAttachment* Item) { return static_cast<TAttachmentData*>(Item->Data); }

// Lower case lets IsKeptType compare exactly. A part without a Content-Type header gives an empty
// string.
std::string MimeTypeOf(TMailStructure* Part) {
  TContentTypeHeader* ct = Part->ContentType(false);
  return ct ? LowerCaseAscii(ct->MimeType()) : std::string();
}

bool IsKeptType(const std::string& Type) {
  for (const std::string& kept : SplitText(kParcelLinkKeptTypes, ';'))
    if (Type == kept) return true;
  return Type == kRFC822Type;
}

// Goes down through all nested parts, as an attachment may sit several levels deep. It has to run
// before the attachments are selected, which is when their link headers are read.
void DropLinkHeaders(TMimePart* Part) {
  if (Part->GetHeader(kParcelLinkHeader)) Part->DeleteHeaderByName(kParcelLinkHeader);
  for (int32_t i = 0; i < Part->PartCount(); ++i) DropLinkHeaders(Part->GetPart(i));
}

// A file named by a trusted link header: a regular file (no link followed)
// below the groupware's attachment folder.
bool StoredFileUsable(const std::string& Path) {
  IBackupServices* services = BackupServices();
  const std::string store = services ? services->CalendarAttachmentsPath() : std::string();
  // An unknown store folder refuses every path. The path must lie below the folder before the file
  // itself is looked at.
  if (store.empty() || !PathIsBelow(NormalizePathDelimiters(store), Path, true)) return false;
  struct stat st {};
  return lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Holds one groupware login for as long as the object lives. Folder may be used only after Open
// has returned True. Do not copy a session: the destructor of each copy would log the same login
// out. FCode refers to the caller's variable, which must outlive the object.
class TParcelLinkSession {
public:
  explicit TParcelLinkSession(int32_t& Code) : FCode(Code) {}
  ~TParcelLinkSession() {
    // Session is set as soon as the login succeeds, so an Open that fails at a later step is
    // logged out here too.
    if (!Session.empty()) SMTPGroupwareCommand(kGroupwareLogoutCommand, Session);
  }
  // Logs in, switches to the storage account and opens its folder.
  bool Open(TParcelLinkState& State, const std::string& FolderName);
  std::string Call(const char* Name, const std::string& A1, const std::string& A2 = std::string(),
                   const std::string& A3 = std::string(), const std::string& A4 = std::string()) {
    return SMTPGroupwareCommand(Name, A1, A2, A3, A4);
  }
  // The code of the groupware's last error.
  void NoteLastError() {
    const int32_t error = AnsiToInt(Call(kGetLastError, Session));
    // Other errors leave the code as it was; StoreParcelLinkAttachments then turns a code that is
    // still OK into the general failure.
    if (error == kGroupwareError9) FCode = kParcelLinkGroupwareError9;
    else if (error == kGroupwareError8) FCode = kParcelLinkGroupwareError8;
  }
  void DeleteStored(const std::string& Event, const std::string& Attachment) {
    // The attachment goes first, since this command addresses it through its event.
    Call(kDeleteAttachments, Folder, Event, Attachment);
    Call(kDeleteEvent, Folder, Event, "0", kDeleteEventFlags);
  }

  std::string Session, Folder;

private:
  int32_t& FCode;
};

// Each step needs the handle that the one before it returned, from session to group to folder. An
// empty handle ends the attempt.
bool TParcelLinkSession::Open(TParcelLinkState& State, const std::string& FolderName) {
  Session = SMTPGroupwareAdministratorLogin();
  if (Session.empty()) return false;
  // The storage account must be one of the server's: a name expanded from
  // the message is never created in the groupware.
  const std::string& configured = State.Settings.Account;
  // A name with a variable in it depends on the message, so only a name without one leads to
  // CreateUser below.
  const bool expanded = configured.find(kVariableMark) != std::string::npos;
  const std::string account =
      Trim(expanded && State.Connection ? ExpandVariables(*State.Connection, configured, true, false) : configured);
  TUserSetting setting;
  if (account.empty() || !GetAccountSetting(account, setting)) return false;
  if (!expanded) Call(kCreateUser, Session, account);
  if (!GroupwareSubstituteAccepted(Call(kGroupwareSubstituteCommand, Session, account))) return false;
  const std::string group = Call(kGroupwareOpenGroupCommand, Session, kAllGroups);
  if (group.empty()) return false;
  // The storage folder and the source folders are opened together, one per line. Trim removes the
  // line break left over when no source folders are set.
  Folder = Call(kOpenFolder, group, Trim(FolderName + "\r\n" + State.Settings.SourceFolders));
  if (Folder.empty()) {
    // The answer of AddFolder is not used: whether the folder now exists is learned by opening it
    // again, this time without the source folders.
    Call(kAddFolder, group, FolderName, kFileFolderType);
    Folder = Call(kOpenFolder, group, FolderName);
  }
  return !Folder.empty();
}

// "Files/Links" becomes "Files\Links"; the default folder name goes through the same conversion.
std::string FolderName(const TContentFilterParcelLink& Settings) {
  std::string folder = Settings.Folder.empty() ? std::string(kDefaultParcelLinkFolder) : Settings.Folder;
  for (char& c : folder)
    if (c == '/') c = '\\';
  return folder;
}

// A reused link: the header's URL form with a valid hash.
bool ReuseLink(TMailParserAttachment* Item, const TParcelLinkHeader& Header) {
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  if (Header.URL.empty() || SafeLinkURL(Header.URL).empty() ||
      !ParcelLinkHashValid(settings.ParcelLinkSecret, Header.URL, Header.Hash, settings.ParcelLinkLegacyMD5))
    return false;
  TAttachmentData* data = DataOf(Item);
  data->URL = Header.URL;
  data->ContentID = Header.CID;
  data->Ex = Header.ZipID;
  // The size comes from the header, because the part in the message is not the file itself. Stored
  // is not set here, so a rollback does not delete an item that this run did not create.
  Item->Size = AnsiToInt64(Header.Size);
  return true;
}

// Stores one attachment; False (with the groupware cleaned up) on failure.
bool StoreOne(TParcelLinkState& State, TParcelLinkSession& Gw, TMailParserAttachment* Item, std::string& LastAttText) {
  TAttachmentData* data = DataOf(Item);
  const TContentSecuritySettings& settings = ContentSecuritySettings();
  // The extracted file is the source unless a valid link header names a file already in the store.
  // A header that fails both checks is ignored and the part is stored like any other.
  std::string source = Item->FileName;
  if (!data->ParcelLink.empty()) {
    const TParcelLinkHeader header = ReadParcelLinkHeader(data->ParcelLink);
    const std::string path = NormalizePathDelimiters(header.Path);
    if (!header.Path.empty() &&
        ParcelLinkHashValid(settings.ParcelLinkSecret, header.Path, header.Hash, settings.ParcelLinkLegacyMD5) &&
        StoredFileUsable(path)) {
      // Another item's file: copied, so the store keeps its own.
      source = path;
      Item->Size = FileSizeByName(path, true);
      data->ContentID = header.CID;
      data->Copy = true;
    } else if (ReuseLink(Item, header)) {
      return true;
    }
  }

  ISMTPGroupware& gw = SMTPGroupware();
  // The clock is read once, so start date, start time and expiry belong to the same moment.
  const TDateTime now = NowLocal();
  const int64_t unixNow = DateTimeToUnixTime(now);
  const int32_t days = State.Settings.Expiration;
  // A TDateTime counts in days, so adding 7 moves the expiry a week ahead. Anything below 1 sends
  // 0, for no expiry.
  const int64_t expiry = days >= 1 ? DateTimeToUnixTime(now + days) : 0;

  // LastAttText holds the parameters of the attachment added before this one and is empty for the
  // first. The proposed name replaces the item's own, so the texts and headers later show the name
  // under which it was stored.
  const std::string name = Gw.Call(kProposeFreeFileName, Gw.Folder, Item->Name, LastAttText);
  if (name.empty()) return false;
  Item->Name = name;
  const std::string size = Int64ToStrA(Item->Size);
  // The fraction of the day times 1440 gives minutes since midnight: 13:30 is 0.5625, which gives
  // 810.
  const double minutes = (now - static_cast<int64_t>(now)) * 1440.0;

  std::string event;
  gw.AppendEncodedParam(event, "EvnClass", gw.CalendarDefinition(kFileClassKey));
  gw.AppendEncodedParam(event, "EvnShareType", gw.CalendarDefinition(kFileShareKey));
  gw.AppendEncodedParam(event, "EvnRID", name);
  gw.AppendEncodedParam(event, "EvnTitle", name);
  gw.AppendEncodedParam(event, "EvnLocation", name);
  gw.AppendEncodedParam(event, "EvnComplete", size);
  gw.AppendEncodedParam(event, "EvnStartDate", IntToStrA(DateToJulianDay(now)));
  gw.AppendEncodedParam(event, "EvnStartTime", IntToStrA(static_cast<int32_t>(minutes)));
  gw.AppendEncodedParam(event, "EvnExpire", Int64ToStrA(expiry));
  // The setting replaces the default altogether. It is appended as it stands, without
  // AppendEncodedParam, so it must already have the form of encoded parameters.
  event += State.Settings.GWParams.empty() ? std::string(kDefaultGWParams) : State.Settings.GWParams;
  const std::string eventID = Gw.Call(kAddEventInfo, Gw.Folder, event);
  if (eventID.empty()) return false;

  std::string att;
  gw.AppendEncodedParam(att, "AttName", name);
  gw.AppendEncodedParam(att, "AttDesc", name);
  gw.AppendEncodedParam(att, "AttType", gw.CalendarDefinition(kFileAttachmentKey));
  gw.AppendEncodedParam(att, "AttSize", size);
  gw.AppendEncodedParam(att, "AttParams", "mimetype=" + MimeTypeOf(Item->Part));
  gw.AppendEncodedParam(att, "AttTime", Int64ToStrA(unixNow));
  const std::string attID = Gw.Call(kAddAttachment, Gw.Folder, eventID, att);
  if (attID.empty()) {
    // Only the event exists at this point, so it is deleted alone; DeleteStored would need an
    // attachment id.
    Gw.Call(kDeleteEvent, Gw.Folder, eventID, "0", kDeleteEventFlags);
    return false;
  }
  LastAttText = att;

  // LOCK returns the path at which the groupware expects the file. The file is put there by this
  // code, not by the groupware.
  const std::string target = Gw.Call(kGetAttachmentPath, Gw.Folder, eventID, attID, kPathLock);
  bool placed = false;
  if (!target.empty()) {
    placed = data->Copy ? CopyFileUtf8(source, target, false, true, false) : MoveFileUtf8(source, target, true);
    if (placed) Item->FileName = target;
  }
  // Unlocking is asked for even when the file could not be placed, so a failed copy or move does
  // not leave the entry locked.
  const bool unlocked = AnsiToInt(Gw.Call(kGetAttachmentPath, Gw.Folder, eventID, attID, kPathUnlock)) != 0;
  std::string link;
  if (placed && unlocked) {
    // Only the ticket link of an anonymous download is shortened; the plain URL is used as
    // returned.
    if (State.Settings.Anonymous) {
      link = Gw.Call(kGetAttachmentPath, Gw.Folder, eventID, attID, kPathTicket);
      ShortenLinkURL(link);
    } else {
      link = Gw.Call(kGetAttachmentPath, Gw.Folder, eventID, attID, kPathURL);
    }
  } else {
    // The error is fetched before DeleteStored sends further commands to the groupware.
    Gw.NoteLastError();
  }
  // Without a usable link the attachment would be gone from the message.
  if (SafeLinkURL(link).empty()) {
    Gw.DeleteStored(eventID, attID);
    return false;
  }
  data->URL = link;
  // This "event/attachment" form is split again by the rollback and joined into the ZIP request,
  // so the separator must stay the same in all three places.
  data->Ex = eventID + "/" + attID;
  // Set only once a usable link exists. An item that failed earlier has already cleaned up after
  // itself and must not be deleted a second time by the rollback.
  data->Stored = true;
  return true;
}

// Accepts empty names, so the cleanup can pass each name whether or not it was ever used.
void DeleteIfExists(const std::string& FileName) {
  if (!FileName.empty() && FileExistsUtf8(FileName, true)) DeleteFileUtf8(FileName, true);
}

}  // namespace

// ---- link headers -------------------------------------------------------------------------

TParcelLinkHeader ReadParcelLinkHeader(const std::string& Value) {
  // The parameter reader hands a quoted value back as it stood, escaped once
  // more: both levels of backslash escapes go.
  const auto unescape = [](const std::string& Text) {
    std::string out;
    // A backslash gives way to the character after it, and one at the very end stays. Four
    // backslashes become two in the first pass and one in the second.
    for (size_t i = 0; i < Text.size(); ++i) out += Text[i] == '\\' && i + 1 < Text.size() ? Text[++i] : Text[i];
    return out;
  };
  const auto param = [&Value, &unescape](const char* Name) {
    return DecodeHeaderText(unescape(unescape(ExtractParamValue(Name, Value, ';', true, false, '"'))), dhRaw);
  };
  TParcelLinkHeader h;
  h.Path = param("path");
  h.Hash = param("hash");
  h.Copy = param("copy");
  h.URL = param("url");
  h.Size = param("size");
  h.CID = param("cid");
  h.ZipID = param("zipid");
  return h;
}

// The result must stay in lower case: ParcelLinkHashValid lowers only the hash it is given before
// comparing.
std::string ParcelLinkHash(const std::string& Secret, const std::string& Value) {
  return StrToHex(HMACSHA256(Secret, Value), false);
}

bool ParcelLinkHashValid(const std::string& Secret, const std::string& Value, const std::string& Hash,
                         bool LegacyMD5) {
  // Without a secret a hash says nothing about who made it, so no header is accepted then.
  if (Secret.empty() || Hash.empty()) return false;
  const std::string hash = LowerCaseAscii(Hash);
  // The comparison takes the same time wherever the first difference lies, so timing does not tell
  // how much of a hash was right.
  if (ConstantTimeEqual(hash, ParcelLinkHash(Secret, Value))) return true;
  // The older form, MD5 over the secret followed by the value, counts only while the setting
  // allows it.
  return LegacyMD5 && ConstantTimeEqual(hash, MD5String(Secret + Value, true));
}

// A file of 1200 bytes starts the value with size="1200", followed by name and url. Names that
// need it are encoded to keep the header in ASCII. The ZIP link is marked by the extra "all"
// parameter.
std::string FormatParcelLinkHeader(int64_t Size, const std::string& Name, const std::string& URL, bool All) {
  std::string value = "size=\"" + Int64ToStrA(Size) + "\"; name=" +
                      EscapeQuotedString(EncodeHeaderValueIfNeeded(Name, "utf-8", meBase64), true) +
                      "; url=" + EscapeQuotedString(SafeLinkURL(URL), true);
  if (All) value += "; all=\"true\"";
  return value;
}

// ---- the action ---------------------------------------------------------------------------

TParcelLinkState::TParcelLinkState() = default;

TParcelLinkState::~TParcelLinkState() {
  // The attachment items point at parts of Mail, so the list has to go before the message is
  // released.
  Attachments.reset();
  TRetained<TMailStructure> owned(Mail);
}

void ShortenLinkURL(std::string& URL) {
  // No link stays no link: a short form of nothing would pass for one.
  if (!URL.empty() && ContentSecuritySettings().ParcelLinkShorten) URL = ShortenURL(URL, false);
}

bool SelectParcelLinkAttachments(TParcelLinkState& State) {
  TMailParserAttachments& list = *State.Attachments;
  // Counting down keeps the indexes of items not yet visited valid when one is deleted from the
  // list.
  for (int32_t i = list.Count() - 1; i >= 0; --i) {
    TMailParserAttachment* item = list.Item(i);
    // The top part holds the message itself: removing it would leave nothing.
    if (IsKeptType(MimeTypeOf(item->Part)) || item->Part->GetHeaderFirstValue(kContentIDHeader) ||
        item->Part == State.Mail) {
      // Parts with a Content-ID may be shown inside the HTML body, which refers to them by that
      // id. Items dropped here are not seen by the storing and text steps.
      list.DeleteItem(item, true);
      continue;
    }
    auto* data = new TAttachmentData;
    item->Data = data;
    // For mail from outside the field stays empty, so StoreOne stores the part itself and looks
    // for no earlier link.
    if (!State.FromOutside) data->ParcelLink = item->Part->GetHeaderFirstAnsiString(kParcelLinkHeader);
    // Each under a name of its own: two attachments of one name must not
    // share a file.
    if (!list.ExtractItem(item, State.TempFolder, false, true, true, i))
      throw Exception("no free name for an attachment");
    // The part may leave the message only after its content has been written out. From here on the
    // parsed message is incomplete, while the file on disk still holds everything.
    list.RemoveItemFromMail(item);
  }
  return list.Count() > 0;
}

bool StoreParcelLinkAttachments(TParcelLinkState& State, bool ZipOnly, int32_t& Code) {
  bool ok = false;
  {
    // The enclosing block ends the session, and with it the login, before the result code is
    // settled.
    TParcelLinkSession gw(Code);
    if (gw.Open(State, FolderName(State.Settings))) {
      if (ZipOnly) {
        // One ticket covers all files listed in ZipEx, for example "5/1|6/1|". The list is
        // URL-encoded because it travels as a parameter value.
        State.ZipLink = gw.Call(kGetAttachmentPath, gw.Folder, kPathTicket, State.ZipName,
                                kTicketParam + VariableUrlEncode(State.ZipEx));
        ShortenLinkURL(State.ZipLink);
        ok = !State.ZipLink.empty();
      } else {
        std::string lastAttText;
        ok = true;
        // The first failure ends the loop; items after it have neither link nor stored file.
        for (int32_t i = 0; ok && i < State.Attachments->Count(); ++i)
          ok = StoreOne(State, gw, State.Attachments->Item(i), lastAttText);
        // All or nothing: what this run stored goes again.
        if (!ok)
          for (int32_t i = 0; i < State.Attachments->Count(); ++i) {
            TAttachmentData* data = DataOf(State.Attachments->Item(i));
            if (!data || !data->Stored) continue;
            // "15/3" splits into event "15" and attachment "3".
            const size_t slash = data->Ex.find('/');
            gw.DeleteStored(data->Ex.substr(0, slash), data->Ex.substr(slash + 1));
            data->Stored = false;
          }
      }
    }
  }
  // A more exact code set by NoteLastError is kept.
  if (!ok && Code == kParcelLinkOK) Code = kParcelLinkFailed;
  return ok;
}

// Spec holds a plain and an HTML part, chosen by index 0 or 1. If the chosen part names no
// existing file, the built-in text is used.
std::string BuildParcelLinkText(TParcelLinkState& State, const std::string& Spec, bool Footer, bool HTML) {
  // An existing empty file is a text too: it asks for nothing there.
  const std::string name = HeaderFooterPart(Spec, HTML ? 1 : 0);
  std::string text;
  if (!name.empty() && FileExistsUtf8(ConfigFilePath(name, std::string(), false), true))
    text = HeaderFooterText(Spec, HTML ? 1 : 0, false);
  else
    text = Footer ? std::string(kDefaultParcelLinkFooter) : DefaultParcelLinkHeader(HTML);

  TParcelLinkTextInput input;
  TMailParserAttachments& list = *State.Attachments;
  // Names, sizes and links are read after storing, so they match what lies in the groupware.
  for (int32_t i = 0; i < list.Count(); ++i)
    input.Lines.push_back({list.Item(i)->Name, list.Item(i)->Size, DataOf(list.Item(i))->URL});
  input.Expiration = State.Settings.Expiration;
  // The date is worked out only when the template shows it.
  if (input.Expiration > 0 && text.find("%expiredate%") != std::string::npos) {
    ISMTPGroupware& gw = SMTPGroupware();
    std::string format = gw.CalendarDateFormat();
    if (format.empty()) format = FormatSettings().ShortDateFormat;
    input.ExpireDate = FormatDateTimeAnsi(format, NowLocal() + input.Expiration);
  }
  // The first successful request keeps its link in State, so all header and footer texts share one
  // ZIP link. After a failure ZipLink is still empty and the next text tries again; total and list
  // are therefore reset first, or they would grow with each attempt.
  input.Zip = [&State](std::string& Name, std::string& URL, int64_t& Total) {
    if (State.ZipLink.empty()) {
      State.ZipTotal = 0;
      State.ZipEx.clear();
      for (int32_t i = 0; i < State.Attachments->Count(); ++i) {
        State.ZipTotal += State.Attachments->Item(i)->Size;
        State.ZipEx += DataOf(State.Attachments->Item(i))->Ex + "|";
      }
      if (State.ZipName.empty()) State.ZipName = FormatDateTimeAnsi(kZipNameFormat, NowLocal()) + kZipExtension;
      // A separate code keeps a failed ZIP link from failing the whole message: only the ZIP line
      // is left out.
      int32_t code = kParcelLinkOK;
      StoreParcelLinkAttachments(State, true, code);
    }
    Name = State.ZipName;
    URL = State.ZipLink;
    Total = State.ZipTotal;
    return !URL.empty();
  };
  return RenderParcelLinkText(text, HTML, input);
}

void InsertParcelLinkTexts(TParcelLinkState& State) {
  // The check decides only about the visible texts; the link headers further down are written
  // either way.
  if (CheckRecipientSMSForward(*State.Connection)) {
    std::string headerFiles = State.Settings.HeaderFile, footerFiles = State.Settings.FooterFile;
    if (headerFiles.empty() || footerFiles.empty()) {
      std::string file;
      try {
        file = LoadFileToString(ConfigFilePath(kParcelLinkFile, std::string(), false), false, true, false);
      } catch (...) {
        // Without a readable file both names stay empty and the built-in texts apply.
        file.clear();
      }
      const TParcelLinkTexts texts = ParseParcelLinkFile(file);
      if (headerFiles.empty()) headerFiles = texts.Header;
      if (footerFiles.empty()) footerFiles = texts.Footer;
    }
    const std::string plainHeader = BuildParcelLinkText(State, headerFiles, false, false);
    const std::string htmlHeader = BuildParcelLinkText(State, headerFiles, false, true);
    const std::string plainFooter = BuildParcelLinkText(State, footerFiles, true, false);
    const std::string htmlFooter = BuildParcelLinkText(State, footerFiles, true, true);
    // The texts carry attachment names from the message: they are not read
    // for variables again.
    AddHeaderFooterTexts(State.Mail, nullptr, plainHeader, htmlHeader, plainFooter, htmlFooter, std::string(),
                         std::string());
  }
  TMailParserAttachments& list = *State.Attachments;
  for (int32_t i = 0; i < list.Count(); ++i)
    State.Mail->AddCreateHeader(kParcelLinkHeader, FormatParcelLinkHeader(list.Item(i)->Size, list.Item(i)->Name,
                                                                          DataOf(list.Item(i))->URL, false));
  // This needs the texts built above, as it is their rendering that creates the ZIP link. If no
  // template asked for one, no header is written.
  if (list.Count() > 1 && !State.ZipLink.empty() && !State.ZipName.empty())
    State.Mail->AddCreateHeader(kParcelLinkHeader,
                                FormatParcelLinkHeader(State.ZipTotal, State.ZipName, State.ZipLink, true));
}

// Returns True only when the message file has been replaced. Failures in the steps before that
// leave the file as it was and are reported through Code.
bool ParcelLinkMessage(TSMTPConnection& Connection, const TContentFilterParcelLink& Settings, int32_t* Code,
                       bool DotStuffed) {
  int32_t code = kParcelLinkOK;
  bool ok = false;
  std::string plain, claim, saved, stuffed;
  TParcelLinkState state;
  if (!ContentSecuritySettings().ParcelLinkEnabled) {
    code = kParcelLinkSwitchedOff;
  } else {
    try {
      state.Connection = &Connection;
      state.Settings = Settings;
      std::string source = Connection.FileName;
      if (DotStuffed) {
        // In dot-stuffed form a line that starts with a dot has it doubled. The parser works on a
        // plain temporary copy, and the doubling is put back before the result replaces the
        // message.
        plain = ConvertDotStuffing(Connection.FileName, 1, false, std::string());
        source = plain;
      }
      state.Mail = source.empty() ? nullptr : TMailParser::ParseFile(source, false);
      if (!state.Mail) {
        code = kParcelLinkFailed;
      } else if (state.Mail->IsSigned()) {
        // Taking parts out of a signed message would break its signature, so it is left alone.
        code = kParcelLinkSigned;
      } else {
        // Outside means neither logged in nor sent from a local address. Link headers are believed
        // only for the other senders.
        state.FromOutside = !Connection.Auth && !Connection.IsLocalIP;
        if (state.FromOutside) DropLinkHeaders(state.Mail);
        claim = ServiceTempFileName(std::string(), false);
        if (claim.empty()) throw Exception("no temporary name");
        // The folder name is derived from the claimed file name, so the claim is held until the
        // folder is gone.
        state.TempFolder = claim + kPartsFolderSuffix;
        // Mode 0700 shuts out other users of the system. An existing folder makes mkdir fail, so
        // one that is already there is never used.
        if (mkdir(state.TempFolder.c_str(), 0700) != 0) throw Exception("no temporary folder");
        TMimeFindAttributes named;
        named.MatchFileName = ".*";
        // The anchors limit the exclusion to exactly this type, not to longer names that contain
        // it.
        named.SkipMimeType = std::string("^") + kRFC822Type + "$";
        state.Attachments = std::make_unique<TMailParserAttachments>(state.Mail, std::string(), &named);
        // No attachments at all and none left after the selection are reported with different
        // codes.
        if (state.Attachments->Count() == 0) {
          code = kParcelLinkNoAttachments;
        } else if (!SelectParcelLinkAttachments(state)) {
          code = kParcelLinkNothingToStore;
        } else if (StoreParcelLinkAttachments(state, false, code)) {
          InsertParcelLinkTexts(state);
          saved = Connection.FileName + ".tmp";
          state.Mail->SaveToFile(saved, false);
          std::string result = saved;
          if (DotStuffed) {
            stuffed = ConvertDotStuffing(saved, 0, false, std::string());
            result = stuffed;
          }
          ok = !result.empty() && FileExistsUtf8(result, true) && MoveFileUtf8(result, Connection.FileName, true);
          if (!ok) code = kParcelLinkFailed;
        }
      }
    } catch (...) {
      // A code set before the exception is kept; only OK becomes the general failure.
      ok = false;
      if (code == kParcelLinkOK) code = kParcelLinkFailed;
    }
  }
  // The list is freed before the folder with its extracted files is deleted.
  state.Attachments.reset();
  if (!state.TempFolder.empty())
    DeleteDirRecUtf8(state.TempFolder, "*", true, true, false, false, false, nullptr);
  DeleteIfExists(claim);
  DeleteIfExists(plain);
  // After a successful move the moved file no longer exists under this name, and DeleteIfExists
  // passes over it.
  DeleteIfExists(saved);
  DeleteIfExists(stuffed);
  // Callers that need only the result may pass null for Code.
  if (Code) *Code = code;
  return ok;
}

}  // namespace gs
