/*
 * Reads voicemail from a Cisco mailbox over its REST paths and turns each message into a MIME
 * file, and sends read marks, deletions and push subscriptions back. GetFolderItems lists a
 * folder, DownloadMessage fetches one item's attachments to files, and CreateFromWAV writes them
 * into a message with WAV audio converted to MP3. The free functions parse replies and build the
 * subscription body without any network access, while the TCiscoClient methods pass their requests
 * to SendRequest. Temporary files belong to small guard objects, so early returns and exceptions
 * remove them too.
 */
#include "sync/CiscoVoicemail.h"

#include <limits>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "config/ServerLocalization.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitTimeZone.h"
#include "platform/DateTimeCore.h"
#include "platform/FileVars.h"
#include "runtime/CommandUnitLog.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/CommandUnitServer.h"
#include "sync/CiscoAudioCalls.h"
#include "sync/CiscoCUCMClient.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kMethodGET = "GET";
constexpr const char* kMethodPUT = "PUT";
constexpr const char* kMethodDELETE = "DELETE";
constexpr const char* kMethodPOST = "POST";
constexpr const char* kFoldersPathStart = "/vmrest/mailbox/folders/";
constexpr const char* kFolderMessagesEnd = "/messages";
constexpr const char* kMessagesPath = "/vmrest/messages/";
// Indexed by TSyncFolderType in GetFolderName, so the order must follow that enum, with "sent" at
// sftSent.
constexpr const char* kFolderNames[] = {"inbox", "deleted", "sent"};
constexpr const char* kUTF8 = "utf-8";
constexpr const char* kBoundaryStart = "----=_";
constexpr const char* kMP3Extension = ".mp3";
constexpr const char* kWavType = "audio/wav";
constexpr const char* kMP3Type = "audio/mpeg";
constexpr const char* kWavName = ".wav";
// The conversion: 8 kHz, the encoder's mono mode, 16 kbit/s.
constexpr int32_t kMP3SampleRate = 8000;
constexpr int32_t kMP3Mode = 3;
constexpr int32_t kMP3Bitrate = 16;
// The subscription's SOAPAction: one blank, sent as an empty header.
constexpr const char* kEmptySOAPAction = " ";
// In this format "nn" stands for minutes, as "mm" is the month; the quoted T and Z are literal
// characters.
constexpr const char* kExpirationFormat = "yyyy-mm-dd'T'hh:nn:ss'Z'";

constexpr const char* kLogCreateFromWav = "- Create From WAV:";
constexpr const char* kLogConversionFailed = "- Conversion to mp3 failed";
constexpr const char* kLogConversionException = "- Conversion to mp3  Exception";
constexpr const char* kTraceCreateFromWav = "create from wav";

// The subscription envelope; the two service namespaces are the message
// event service's subscription and event schemas.
constexpr const char* kSubscribeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<soap:Body><subscribe xmlns=\"http://unity.cisco.com/messageeventservice/subscription\">"
    "<resourceType></resourceType><eventTypeList xsi:nil=\"true\"></eventTypeList><resourceIdList>";
constexpr const char* kSubscribeCallbackStart =
    "</resourceIdList><callbackServiceInfo>"
    "<callbackServiceUrl xmlns=\"http://unity.cisco.com/messageeventservice/event\">";
constexpr const char* kSubscribeExpirationStart = "</callbackServiceUrl></callbackServiceInfo><expiration>";
constexpr const char* kSubscribeEnd = "</expiration></subscribe></soap:Body></soap:Envelope>";

std::string Text(TXMLObject* Node, const char* Path) { return Node->XPath(Path); }

// Every "audio/wav" and ".wav" of a voice attachment's headers made MP3.
void RenameWavToMp3(std::string& ContentType, std::string& Disposition) {
  // For example, audio/wav; name="msg.wav" becomes audio/mpeg; name="msg.mp3", so the type and the
  // file name keep agreeing with the converted content.
  ContentType = ReplaceFlags(ReplaceFlags(ContentType, kWavType, kMP3Type, rfReplaceAll), kWavName, kMP3Extension,
                             rfReplaceAll);
  Disposition = ReplaceFlags(Disposition, kWavName, kMP3Extension, rfReplaceAll);
}

// A quoted display name: backslashes and quotes escaped, so a name cannot
// close the quotes and add an address of its own.
std::string QuotedName(const std::string& Name) { return EscapeQuotedString(HeaderSafe(Name), true); }

// The voice text part's body: the localised template with the seconds; a
// template that does not take one integer is used as it is.
std::string VoicemailBodyText(int32_t Seconds) {
  const std::string templ = TServerLocalization::GetString(kVoicemailBodyTemplateKey, std::string());
  try {
    return FormatAnsi(templ, {Seconds});
  } catch (const std::exception&) {
    return templ;
  }
}

// The message file being written: closed, and removed unless kept, on every
// way out.
class TMessageFile {
public:
  explicit TMessageFile(std::string AName) : Name(std::move(AName)) {}
  // The file is closed before it is deleted. Kept is false until CreateFromWAV has finished
  // everything, so a half-written message does not stay on disk.
  ~TMessageFile() {
    Close();
    if (!Kept && !Name.empty()) DeleteFileUtf8(Name, true);
  }
  TMessageFile(const TMessageFile&) = delete;
  TMessageFile& operator=(const TMessageFile&) = delete;

  bool Open() {
    AssignTextUtf8(Out, Name, true);
    RewriteTextUtf8(Out, true);
    // Reading IOResult also clears the error, so the check after the second attempt reports that
    // attempt alone. The first failure is taken as a missing directory, which is created from the
    // part of the name up to the last "/".
    if (IOResult() == 0) return Opened = true;
    ForceDirectory(Name.substr(0, Name.find_last_of('/') + 1), true);
    RewriteTextUtf8(Out, true);
    return Opened = IOResult() == 0;
  }
  void Line(const std::string& S) { WriteTextStr(Out, S + kCRLF); }
  // False when a write or the close failed.
  bool Close() {
    // Closing twice is harmless: the second call does nothing and gives true. CreateFromWAV relies
    // on this, as it closes the file itself and the destructor closes it again.
    if (!Opened) return true;
    Opened = false;
    CloseTextVar(Out);
    return IOResult() == 0;
  }

  TTextRec Out;
  std::string Name;
  bool Opened = false;
  bool Kept = false;
};

// A temporary MP3 file that goes when the part has been written.
struct TTempFile {
  // Name stays empty for a part that needed no conversion, and then there is nothing to delete.
  ~TTempFile() {
    if (!Name.empty()) DeleteFileUtf8(Name, true);
  }
  std::string Name;
};

}  // namespace

// Drops line breaks and NULs so that a value from the voicemail server stays within its own header
// line: "Hi\r\nBcc: x" comes out as "HiBcc: x", not as a second header.
std::string HeaderSafe(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (const char c : Text)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

// Null means that the reply was empty, did not parse or had no Messages element; an empty list
// means that the folder holds no usable message. TestConnection shows the difference as "err"
// against "0".
std::unique_ptr<TCiscoList<TCiscoItem>> ReadCiscoFolderItems(const std::string& Response) {
  TXMLObject doc;
  if (Response.empty() || !doc.ParseXML(Response)) return nullptr;
  TXMLObject* messages = doc.Child("Messages");
  if (!messages) return nullptr;
  auto list = std::make_unique<TCiscoList<TCiscoItem>>();
  for (TXMLObject* m : messages->Children()) {
    if (m->XMLTagView() != "Message") continue;
    auto item = std::make_unique<TCiscoItem>();
    item->Id = Text(m, "MsgId");
    item->Uri = Text(m, "URI");
    // The URI is what DownloadMessage requests and the id goes into the Message-Id header, so an
    // entry lacking either is passed over while the rest of the list is still read.
    if (item->Id.empty() || item->Uri.empty()) continue;
    item->SetFlags(Text(m, "Read"));
    item->SetPriority(Text(m, "Priority"));
    item->SetMsgType(Text(m, "MsgType"));
    item->SetSensitivity(Text(m, "Sensitivity"));
    item->FromName = Text(m, "From/DisplayName");
    item->FromEmail = Text(m, "From/SmtpAddress");
    item->FromDtmf = Text(m, "From/DtmfAccessId");
    item->Subject = Text(m, "Subject");
    item->ArrivalTime = AnsiToInt64(Text(m, "ArrivalTime"));
    item->Duration = AnsiToInt(Text(m, "Duration"));
    list->push_back(std::move(item));
  }
  return list;
}

// Gives null under the same conditions as ReadCiscoFolderItems, here for a missing Message or
// Attachments element. FilePath is left unset; DownloadMessage fills it in.
std::unique_ptr<TCiscoAttachments> ReadCiscoAttachments(const std::string& Response) {
  TXMLObject doc;
  if (Response.empty() || !doc.ParseXML(Response)) return nullptr;
  TXMLObject* message = doc.Child("Message");
  TXMLObject* attachments = message ? message->Child("Attachments") : nullptr;
  if (!attachments) return nullptr;
  auto list = std::make_unique<TCiscoAttachments>();
  for (TXMLObject* a : attachments->Children()) {
    if (a->XMLTagView() != "Attachment") continue;
    auto attachment = std::make_unique<TCiscoAttachment>();
    attachment->URI = Text(a, "URI");
    attachment->ContentType = Text(a, "contentType");
    attachment->ContentTransferEncoding = Text(a, "contentTransferEncoding");
    attachment->ContentDisposition = Text(a, "contentDisposition");
    list->push_back(std::move(attachment));
  }
  return list;
}

// Each account becomes one <string> element of the resource list. Accounts, URL and expiration are
// XML-encoded, so an "&" in the callback URL's query does not break the envelope.
std::string PushSubscriptionBody(const std::string& PushUrl, const TAnsiStrings& AccountList,
                                 const std::string& Expiration) {
  std::string resources;
  for (int32_t i = 0; i < AccountList.GetCount(); ++i)
    resources += "<string>" + XMLEncodeText(AccountList.Get(i)) + "</string>";
  return kSubscribeStart + resources + kSubscribeCallbackStart + XMLEncodeText(PushUrl) + kSubscribeExpirationStart +
         XMLEncodeText(Expiration) + kSubscribeEnd;
}

bool ReadSubscriptionDone(const std::string& Response) {
  TXMLObject doc;
  if (Response.empty() || !doc.ParseXML(Response)) return false;
  const TXMLObject* node = &doc;
  // Descends one level per tag and gives up at the first one missing. A SOAP fault, for instance,
  // has no subscribeResponse under Body, so it counts as not subscribed.
  for (const char* tag : {"Envelope", "Body", "subscribeResponse", "out", "subscriptionId"}) {
    node = node->Child(tag);
    if (!node) return false;
  }
  return !node->Value().empty();
}

std::string TCiscoClient::GetFolderName(TSyncFolderType FolderType) {
  return FolderType <= sftSent ? kFolderNames[FolderType] : std::string();
}

std::unique_ptr<TCiscoList<TCiscoItem>> TCiscoClient::GetFolderItems(TSyncFolderType FolderType) {
  // For the inbox the path is /vmrest/mailbox/folders/inbox/messages.
  return ReadCiscoFolderItems(SendRequest(kFoldersPathStart + GetFolderName(FolderType) + kFolderMessagesEnd, true,
                                          kMethodGET, std::string(), std::string()));
}

std::string TCiscoClient::DownloadMessage(const TCiscoItem& Item) {
  std::unique_ptr<TCiscoAttachments> found =
      ReadCiscoAttachments(SendRequest(Item.Uri, true, kMethodGET, std::string(), std::string()));
  if (!found) return std::string();
  TCiscoAttachments attachments;
  for (auto& a : *found) {
    // With false as the second argument the result is used as the path of a file holding the
    // content, whereas the calls that pass true parse the result as reply text.
    a->FilePath = SendRequest(a->URI, false, kMethodGET, std::string(), std::string());
    if (!a->FilePath.empty()) attachments.push_back(std::move(a));
  }
  std::string path;
  try {
    path = CreateFromWAV(attachments, Item, OwnerEmail);
  } catch (const std::exception& e) {
    LogExceptionTrace(kTraceCreateFromWav, e, kLogSystemSource);
    // By now the unwinding has run the message file's destructor, which removed the partial file,
    // so the caller gets an empty path just as for the other failures.
    path.clear();
  }
  CiscoLog(kLogCreateFromWav + path);
  // Freeing the attachments deletes their downloaded files.
  return path;
}

// Writes the headers, for a voice message a text part with its length, and then one base64 part
// per attachment. The result is the path of the finished file, which the caller has to dispose of,
// or an empty string when the file could not be opened, converted or written.
std::string TCiscoClient::CreateFromWAV(const TCiscoAttachments& Attachments, const TCiscoItem& Item,
                                        const std::string& ToAddress) {
  TMessageFile file(ServiceTempFileName(kVoicemailFileExtension, false));
  if (file.Name.empty() || !file.Open()) return std::string();
  // The "----=_" start helps keep the boundary apart from the parts: base64 text contains neither
  // "-" nor "_", so no encoded line can be mistaken for it.
  const std::string boundary = kBoundaryStart + UniqueFileName(std::string(), std::string(), true, std::string());
  const int64_t arrival = Item.ArrivalTime / 1000;
  // ArrivalTime is in milliseconds: 1700000000500 gives 1700000000 seconds. A negative value, or
  // one too large for 32 bits, becomes 0, which dates the message 1 January 1970 instead of
  // wrapping round to an arbitrary date.
  const uint32_t arrivalSeconds =
      arrival < 0 || arrival > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(arrival);
  // Whole seconds, rounded down: a duration of 12900 gives 12, both in the voicemail header and in
  // the text part.
  const int32_t seconds = Item.Duration / 1000;
  const bool voice = Item.MsgType == cmVoice;

  file.Line("Date: " + RFC822DateText(UnixTimeToDateTime(arrivalSeconds), false));
  file.Line("From: " + EncodeAddressList(QuotedName(Item.FromName) + " <" + HeaderSafe(Item.FromEmail) + ">",
                                         meQuoted, kUTF8));
  file.Line("To: " + EncodeAddressList(HeaderSafe(ToAddress), meQuoted, kUTF8));
  file.Line("Subject: " + EncodeHeaderValueIfNeeded(HeaderSafe(Item.Subject), kUTF8, meQuoted));
  file.Line("Message-Id: <" + HeaderSafe(Item.Id) + "@" + ServerHostName() + ">");
  if (voice) file.Line(kVoicemailHeader + std::to_string(seconds));
  file.Line("MIME-Version: 1.0");
  file.Line("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
  // The empty line ends the message headers; those written after it belong to the parts.
  file.Line(std::string());
  if (voice) {
    file.Line("--" + boundary);
    file.Line("Content-Type: text/plain; charset=\"utf-8\"");
    file.Line("Content-Transfer-Encoding: 8bit");
    file.Line(std::string());
    file.Line(VoicemailBodyText(seconds));
    file.Line(std::string());
  }
  bool ok = true;
  for (const auto& a : Attachments) {
    std::string type = HeaderSafe(a->ContentType), disposition = HeaderSafe(a->ContentDisposition);
    std::string content = a->FilePath;
    // Declared inside the loop so that each converted file lives until its part has been encoded,
    // and is deleted on the breaks as well.
    TTempFile mp3;
    if (type.find(kWavType) != std::string::npos) {
      RenameWavToMp3(type, disposition);
      mp3.Name = ServiceTempFileName(kMP3Extension, false);
      bool converted = false;
      try {
        converted =
            !mp3.Name.empty() && ConvertWavToMp3(a->FilePath, mp3.Name, kMP3SampleRate, kMP3Mode, kMP3Bitrate);
        if (!converted) CiscoLog(kLogConversionFailed);
      } catch (const std::exception& e) {
        CiscoLog(kLogConversionException + std::string(e.what()));
      }
      if (!converted) {
        // Leaving the loop does not return at once: the closing boundary is still written, then
        // the check of ok below gives an empty path and the destructor deletes the file.
        ok = false;
        break;
      }
      content = mp3.Name;
    }
    file.Line("--" + boundary);
    file.Line("Content-Type: " + type);
    file.Line("Content-Disposition: " + disposition);
    file.Line("Content-Transfer-Encoding: base64");
    file.Line(std::string());
    // A part whose content cannot be read would arrive empty: the message
    // is not made.
    if (!Base64EncodeFile(file.Out, content)) {
      ok = false;
      break;
    }
    file.Line(std::string());
  }
  file.Line(std::string());
  file.Line("--" + boundary + "--");
  // Close comes first in the test so that the file is closed whether or not the parts succeeded,
  // and so that a write error showing up at the close also rejects the message.
  if (!file.Close() || !ok) return std::string();
  // Set after the close, because writing out remaining data would change the file's time again.
  // The file then carries the arrival time and not the time of download.
  FileSetDateUtf8(file.Name, UnixTimeToFileDate(arrivalSeconds), true);
  file.Kept = true;
  return file.Name;
}

// Sends one PUT per item with the read state taken from its seen flag. A failure does not stop the
// loop: if the second of three fails, the third is still sent and the result is false. An empty
// list gives true.
bool TCiscoClient::ChangeFolderItems(TSyncFolderType, const TSyncedItems& Items) {
  bool all = true;
  for (const auto& item : Items) {
    const std::string body = std::string("<Message><Read>") +
                             ((item->Flags & kVoicemailSeenFlag) ? "true" : "false") + "</Read></Message>";
    bool ok = false;
    SendRequest(kMessagesPath + item->CiscoID, true, kMethodPUT, body, std::string(), &ok);
    all = all && ok;
  }
  return all;
}

// Works through the items as ChangeFolderItems does, going on after a failure and giving true only
// if each deletion succeeded.
bool TCiscoClient::DeleteFolderItems(TSyncFolderType, const TSyncedItems& Items) {
  bool all = true;
  for (const auto& item : Items) {
    bool ok = false;
    SendRequest(kMessagesPath + item->CiscoID, true, kMethodDELETE, std::string(), std::string(), &ok);
    all = all && ok;
  }
  return all;
}

bool TCiscoClient::SubscribeForPUSH(const std::string& PushUrl, const TAnsiStrings& AccountList,
                                    int32_t ExpireAfter) {
  // A TDateTime counts days, so the seconds are divided by 86400: an ExpireAfter of 3600 adds 1/24
  // of a day. The conversion to UTC must come before the formatting, since the text ends in "Z".
  TDateTime expires = NowLocal() + ExpireAfter / 86400.0;
  LocalDateTimeToUTC(expires);
  const std::string body = PushSubscriptionBody(PushUrl, AccountList, FormatDateTimeAnsi(kExpirationFormat, expires));
  return ReadSubscriptionDone(SendRequest(kMessageEventServicePath, true, kMethodPOST, body, kEmptySOAPAction));
}

// Builds a readable report. For ccCUCM it is one line per user; for other types each user is
// followed by a message count for every folder in kSyncFolderTypes. An empty result means that the
// user list could not be read or had no entries.
std::string TCiscoClient::TestConnection() {
  std::unique_ptr<TCiscoList<TCiscoAccount>> users = Type_ == ccCUCM ? ListCUCMUsers() : GetUsers();
  if (!users) return std::string();
  std::string out;
  for (const auto& u : *users) {
    if (Type_ == ccCUCM) {
      out += u->Email + " [" + u->ObjectId + "][" + u->UserId + "][" + u->Extension + "]" + kCRLF;
      continue;
    }
    out += u->Email + " (" + u->ObjectId + "):" + kCRLF;
    // Each mailbox gets a client of its own, with the same credentials but the user's address and
    // ObjectId. CAFile is not a constructor argument, so it has to be copied before the first
    // request.
    TCiscoClient mailbox(u->Email, BaseUrl, UserName, Password, u->ObjectId, Type_);
    mailbox.CAFile = CAFile;
    for (const TSyncFolderType folder : kSyncFolderTypes) {
      std::unique_ptr<TCiscoList<TCiscoItem>> items = mailbox.GetFolderItems(folder);
      out += std::string(SyncFolderPaths[folder]) + ":" + (items ? std::to_string(items->size()) : "err") + kCRLF;
    }
    out += kCRLF;
  }
  return out;
}

// Needs no existing client: a temporary one with an empty object id lives just for the test.
std::string TCiscoClient::DoTestConnection(const std::string& OwnerEmail, const std::string& BaseUrl,
                                           const std::string& UserName, const std::string& Password,
                                           TCiscoClientType ClientType) {
  TCiscoClient client(OwnerEmail, BaseUrl, UserName, Password, std::string(), ClientType);
  return client.TestConnection();
}

}  // namespace gs
