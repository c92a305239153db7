// Part of unit CiscoCUCMSynchronizationUnit: the one HTTP client through
// which the server talks to the phone system: the call manager's AXL SOAP
// interface (users, phones, lines, security profiles, credentials) and the
// voicemail server's REST interface. One object holds one base address and
// one set of credentials and is used by one thread at a time; its results
// are new objects the caller owns.
//
// Every value put into an AXL body is XML-escaped. The debug dumps of the
// phone-system log hide the contents of password elements and Authorization
// values. HTTPS checks the server's certificate and host name against the
// system store or CAFile, unless the synchronisation settings turn the check
// off.
//
// The Read* functions read the phone system's answers; they take any text and
// give the operation's failure result for what they cannot use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sync/CiscoCUCMData.h"
#include "sync/CiscoVoicemailItems.h"

namespace gs {

class TAnsiStrings;
class TCiscoDomainSyncSettings;
class TXMLObject;

enum TCiscoClientType : uint8_t { ccCUC, ccCUCM };

// The phone-system log's prefix; a message follows it directly.
inline constexpr const char* kCiscoLogPrefix = "UNITY -";
// Where AXL requests go, and the SOAPAction's fixed start (the operation
// name follows it; the whole value is in double quotes).
inline constexpr const char* kAXLPath = "/axl/api/9.0/";
inline constexpr const char* kAXLSOAPActionStart = "CUCM:DB ver=9.0 ";
// The voicemail server's user list.
inline constexpr const char* kVMRestUsersPath = "/vmrest/users";
// The MP3 encoder library looked for in the installation folder.
inline constexpr const char* kMP3EncoderLibrary = "libmp3lame.so.0";

// One line through the log writer into the phone-system log: kCiscoLogPrefix
// followed by Message.
void CiscoLog(const std::string& Message, uint8_t Level = 1, uint32_t Flags = 0);
// Text with the contents of password elements and Authorization header values
// replaced by "***".
std::string MaskCiscoSecrets(const std::string& Text);
// The user id as it may stand in the credentials query (single quotes
// doubled); empty when it holds a character other than letters, digits,
// ".", "_", "-", "@" and "'".
std::string CiscoSQLUserId(const std::string& UserId);

// The AXL envelope of one operation around its request content (elements
// already written as XML).
std::string AXLEnvelope(const std::string& Operation, const std::string& Content);
// The "return" node of an operation's answer parsed into Doc; null when the
// text is empty, not XML or lacks it.
TXMLObject* AXLReturn(TXMLObject& Doc, const std::string& Response, const std::string& Operation);

std::unique_ptr<TCiscoList<TCiscoAccount>> ReadCUCMUsers(const std::string& Response);
std::unique_ptr<TCiscoList<TCiscoAccount>> ReadCUCUsers(const std::string& Response);
std::unique_ptr<TCiscoUserDevices> ReadCUCMUserDevices(const std::string& Response);
std::unique_ptr<TCiscoList<TCiscoPhone>> ReadCUCMPhones(const std::string& Response);
std::unique_ptr<TCiscoPhoneAdvancedInfo> ReadCUCMPhoneAdvancedInfo(const std::string& Response,
                                                                   const std::string& Name);
std::unique_ptr<TCiscoList<TCiscoLine>> ReadCUCMLines(const std::string& Response);
std::unique_ptr<TCiscoSecurityProfile> ReadCUCMSecurityProfile(const std::string& Response, const std::string& Name);
std::string ReadEncryptedDigestCredentials(const std::string& Response);
bool ReadAuthenticated(const std::string& Response);
// True when the operation's "return" holds a value.
bool ReadAXLDone(const std::string& Response, const std::string& Operation);

class TCiscoClient {
public:
  // Also points the MP3 encoder library folder at the installation folder
  // when it is unset and the encoder lies there. Opens no connection.
  TCiscoClient(const std::string& OwnerEmail, const std::string& BaseUrl, const std::string& UserName,
               const std::string& Password, const std::string& UserObjectId, TCiscoClientType Type);

  // The body (ToMemory) or the name of a temporary file holding it; '' when
  // the request failed. Success: whether the status was 2xx. SOAPAction
  // empty: an "application/xml" body.
  std::string SendRequest(const std::string& Path, bool ToMemory, const std::string& Method,
                          const std::string& Body, const std::string& SOAPAction, bool* Success = nullptr);
  // The XML text indented by two blanks a level, for the debug log.
  static std::string FormatXMLForLog(const std::string& Text);

  // The server's users (ListCUCUsers or ListCUCMUsers by Type_); null when
  // they could not be read.
  std::unique_ptr<TCiscoList<TCiscoAccount>> GetUsers();
  std::unique_ptr<TCiscoList<TCiscoAccount>> ListCUCMUsers();
  std::unique_ptr<TCiscoList<TCiscoAccount>> ListCUCUsers();
  std::unique_ptr<TCiscoUserDevices> GetCUCMUserDevices(const std::string& UserAlias);
  bool UpdateCUCMuserDevices(const std::string& UserID, const TAnsiStrings& Devices);
  bool SetDigestCredentials(const std::string& UserID, const std::string& Password);
  bool AuthenticateEndUser(const std::string& DomainStr, const std::string& UserId, const std::string& Pass);
  // '' also for a user id the query cannot carry (nothing is sent then).
  std::string GetEncryptedDigestCredentials(const std::string& UserId);
  std::unique_ptr<TCiscoList<TCiscoPhone>> ListCUCMPhones();
  std::unique_ptr<TCiscoList<TCiscoPhone>> GetPhones() { return ListCUCMPhones(); }
  std::unique_ptr<TCiscoPhoneAdvancedInfo> GetCUCMPhoneAdvancedInfo(const std::string& Name);
  bool AddCUCMPhone(const std::string& Name, const std::string& Desc, const std::string& Extension,
                    const std::string& UserId);
  std::unique_ptr<TCiscoList<TCiscoLine>> GetCUCMLines();
  bool AddCUCMLine(const std::string& Extension);
  std::unique_ptr<TCiscoSecurityProfile> GetCUCMsecurityProfile(const std::string& Name);
  bool AddCUCMSecurityProfile(const std::string& Name, const std::string& Desc);
  // A directory number for a new line: the preferred one (made when it does
  // not exist yet) or one above the highest; '' when it could not be made.
  std::string CreateNewExtension(const std::string& PreferredExtension);
  // The users as the "accounts" XML of the account list; Start is not used
  // (the whole list comes back); Full: the count of users equals Count.
  bool ListAccounts(const std::string& DomainStr, const TCiscoDomainSyncSettings& Settings, int32_t Start,
                    int32_t Count, bool& Full, std::string& ResultData);

  // ---- voicemail (a client made with a UserObjectId reaches that user's mailbox) ----
  // "inbox", "deleted" or "sent".
  static std::string GetFolderName(TSyncFolderType FolderType);
  // The folder's messages; null when the list could not be read.
  std::unique_ptr<TCiscoList<TCiscoItem>> GetFolderItems(TSyncFolderType FolderType);
  // A new message file in the service's temporary folder made from the
  // message and its attachments; '' on failure.
  std::string DownloadMessage(const TCiscoItem& Item);
  // Writes the message file from the downloaded attachments (voice
  // attachments become MP3); its path, or '' with nothing left behind.
  static std::string CreateFromWAV(const TCiscoAttachments& Attachments, const TCiscoItem& Item,
                                   const std::string& ToAddress);
  // Sets each message's read state from the item's flags; True when every
  // request got a 2xx status (each is sent even after a failure).
  bool ChangeFolderItems(TSyncFolderType FolderType, const TSyncedItems& Items);
  bool DeleteFolderItems(TSyncFolderType FolderType, const TSyncedItems& Items);
  // Subscribes PushUrl for the mailbox events of the listed user aliases
  // for ExpireAfter seconds; True when the answer carries a subscription id.
  bool SubscribeForPUSH(const std::string& PushUrl, const TAnsiStrings& AccountList, int32_t ExpireAfter);
  // A report of the server's users (and, for the voicemail server, the
  // message count of each user's folders); '' when no user list came.
  std::string TestConnection();
  static std::string DoTestConnection(const std::string& OwnerEmail, const std::string& BaseUrl,
                                      const std::string& UserName, const std::string& Password,
                                      TCiscoClientType ClientType);

  std::string UserName;
  std::string Password;
  std::string UserObjectId;
  std::string OwnerEmail;
  std::string BaseUrl;
  TCiscoClientType Type_;
  // Trust anchors for the server's certificate in place of the system
  // store (the domain's CAFile); empty: the system store.
  std::string CAFile;

private:
  // Sends one AXL operation; the answer text ('' on failure).
  std::string AXLRequest(const std::string& Operation, const std::string& Content);
};

}  // namespace gs
