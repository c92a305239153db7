/*
 * Sends requests to the phone system over HTTP and turns its XML answers into account, phone, line
 * and profile records. For an AXL call, a method builds the content with Element and Group,
 * AXLRequest wraps it in a SOAP envelope, SendRequest posts it, and a Read function looks for the
 * return element and fills the result. Voicemail users come from a plain GET without SOAP instead.
 * A failed transfer travels as an empty response, which the readers turn into null, false or an
 * empty string, so a null list means failure and an empty list means no entries.
 */
#include "sync/CiscoCUCMClient.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/XMLUnit.h"
#include "crypto/SSLUnit.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "net/HTTPUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitLog.h"
#include "sync/CiscoAudioCalls.h"
#include "sync/CiscoCUCMSynchronizationUnit.h"
#include "sync/SyncSettings.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kHTTPSScheme = "https://";
constexpr const char* kHTTPScheme = "http://";
constexpr const char* kUserObjectIdParam = "userobjectid=";
constexpr const char* kAuthorizationBasic = "Authorization: Basic ";
constexpr const char* kConnectionClose = "connection:close";
constexpr const char* kContentLength = "Content-Length: ";
constexpr const char* kContentTypeSOAP = "Content-Type: text/xml";
constexpr const char* kSOAPActionHeader = "SOAPAction: ";
constexpr const char* kContentTypeXML = "Content-Type: application/xml";
constexpr const char* kRequestDump = " >>";
constexpr const char* kResponseDump = " <<";
constexpr const char* kMasked = "***";
constexpr const char* kAuthorizationName = "authorization:";
constexpr const char* kMethodPOST = "POST";
constexpr const char* kMethodGET = "GET";
constexpr int32_t kKeepResponseHeader = 2;
// The TLS level of DownloadURL's own contexts: TLS 1.2 at least.
constexpr uint8_t kTLSLevel = 2;

// The ns prefix declared here is the one AXLEnvelope puts before the operation name, so the two
// must change together.
constexpr const char* kEnvelopeStart =
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:ns=\"http://www.cisco.com/AXL/API/9.0\"> <soapenv:Header/> <soapenv:Body> ";
constexpr const char* kEnvelopeEnd = " </soapenv:Body> </soapenv:Envelope>";
// With kReturnPathEnd this brackets the operation name: for listUser the path is
// soapenv:Envelope/soapenv:Body/ns:listUserResponse/return.
constexpr const char* kReturnPathStart = "soapenv:Envelope/soapenv:Body/ns:";
constexpr const char* kReturnPathEnd = "Response/return";

// AXL operations.
constexpr const char* kOpListUser = "listUser";
constexpr const char* kOpGetUser = "getUser";
constexpr const char* kOpUpdateUser = "updateUser";
constexpr const char* kOpAuthenticateUser = "doAuthenticateUser";
constexpr const char* kOpExecuteSQLQuery = "executeSQLQuery";
constexpr const char* kOpListPhone = "listPhone";
constexpr const char* kOpGetPhone = "getPhone";
constexpr const char* kOpAddPhone = "addPhone";
constexpr const char* kOpListLine = "listLine";
constexpr const char* kOpAddLine = "addLine";
constexpr const char* kOpGetPhoneSecurityProfile = "getPhoneSecurityProfile";
constexpr const char* kOpAddPhoneSecurityProfile = "addPhoneSecurityProfile";

// Ends inside an open SQL quote; GetEncryptedDigestCredentials appends the checked user id and the
// closing quote. The selected column is also the element name that ReadEncryptedDigestCredentials
// looks up.
constexpr const char* kCredentialsQueryStart = "select passwordreverse from enduser where userid='";
// The wildcard that matches any value, used as the search criterion to list everything.
constexpr const char* kAllPattern = "%";
constexpr const char* kTrue = "true";

// Element names read from the answers.
constexpr const char* kUserTag = "user";
constexpr const char* kPhoneTag = "phone";
constexpr const char* kLineTag = "line";
// Capitalised, unlike the AXL tags above. EachChild compares tags exactly, so kUserTag would find
// no voicemail user.
constexpr const char* kUsersTag = "Users";
constexpr const char* kVMUserTag = "User";

// The account list.
constexpr const char* kAccountsTag = "accounts";
constexpr const char* kAccountTag = "account";
constexpr const char* kAccountTypeUser = "user";
constexpr const char* kWhenChangedUnknown = "unknown";

// Serialises the one-time setting of the encoder folder.
constinit std::mutex gEncoderFolderLock;

// Encodes the value, so characters such as < or & in a name or password cannot break the request's
// markup. The tag itself is written as given.
std::string Element(const std::string& Tag, const std::string& Value) {
  return "<" + Tag + ">" + XMLEncodeText(Value) + "</" + Tag + ">";
}
std::string Empty(const std::string& Tag) { return "<" + Tag + "/>"; }
// Inner is inserted without encoding, because it is markup already built by Element, Empty or
// Group. Plain text has to go through Element instead.
std::string Group(const std::string& Tag, const std::string& Inner) {
  return "<" + Tag + ">" + Inner + "</" + Tag + ">";
}
std::string Empties(std::initializer_list<const char*> Tags) {
  std::string out;
  for (const char* tag : Tags) out += Empty(tag);
  return out;
}

// Asks about level 4, the level SendRequest writes its dumps at, so that masking and reformatting
// are skipped when the dumps would not be logged. Only the answer matters; the stem is discarded.
bool DebugLogOn() {
  std::string stem;
  return LogFileStem(ltCiscoSync, stem, 4, true, true);
}

// DownloadURL's own TLS context checks the server against the system store
// or the CA file; only a request the settings exempt from the check gets a
// context of its own, without it. Null otherwise, and when it cannot be made
// (the checking context follows then).
SSL_CTX* UncheckedContext(const std::string& URL) {
  if (SyncSettings().CiscoVerifyCertificate || URL.compare(0, 8, kHTTPSScheme) != 0) return nullptr;
  SSL_CTX* ctx = nullptr;
  return SSLCreateClientContext(kTLSLevel, ctx, std::string(), false) ? ctx : nullptr;
}

// Every child of Parent tagged exactly Tag.
template <class F>
void EachChild(const TXMLObject* Parent, std::string_view Tag, F&& Visit) {
  // Looks at direct children only. Parent must not be null, which the readers test before they
  // call this.
  for (TXMLObject* child : Parent->Children())
    if (child->XMLTagView() == Tag) Visit(child);
}

std::string AXLText(const TXMLObject* Node, const char* Tag) { return XMLChildValue(Node, Tag, xetXML, "", false); }

}  // namespace

// Writes the message as it is, without masking. Text that may hold credentials has to pass through
// MaskCiscoSecrets first, as SendRequest does with its dumps.
void CiscoLog(const std::string& Message, uint8_t Level, uint32_t Flags) {
  WriteLog(ltCiscoSync, kLogSystemSource, kCiscoLogPrefix + Message, Level, Flags);
}

// Works in two passes: the first hides the text of password and digest credential elements, the
// second the values of Authorization headers in the result. For example,
// <ns:password>abc</ns:password> becomes <ns:password>***</ns:password>. An element without text
// stays as it is, and text with no complete tag left is copied unchanged into the second pass.
std::string MaskCiscoSecrets(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  size_t pos = 0;
  while (pos < Text.size()) {
    const size_t open = Text.find('<', pos);
    if (open == std::string::npos) break;
    const size_t close = Text.find('>', open);
    if (close == std::string::npos) break;
    out.append(Text, pos, close + 1 - pos);
    pos = close + 1;
    // An opening tag whose local name speaks of a password or the digest
    // credentials: its text up to the next tag is hidden.
    if (Text[open + 1] == '/' || Text[open + 1] == '?' || Text[open + 1] == '!' || Text[close - 1] == '/') continue;
    // This search succeeds every time, because the > at close is itself in the set. Cutting there
    // drops attributes, and the local name drops a namespace prefix, so both forms of a tag are
    // recognised.
    const size_t nameEnd = Text.find_first_of(" \t\r\n/>", open + 1);
    const std::string local = LowerCaseAscii(std::string(XMLLocalName(Text.substr(open + 1, nameEnd - open - 1))));
    // The substring test also covers names such as passwordreverse, the element that carries the
    // encrypted credentials in a query answer.
    if (local.find("password") == std::string::npos && local != "digestcredentials") continue;
    const size_t next = Text.find('<', pos);
    // When no further tag follows, as in a truncated answer, the whole rest of the text is hidden.
    const size_t end = next == std::string::npos ? Text.size() : next;
    if (end > pos) out += kMasked;
    pos = end;
  }
  out.append(Text, pos, std::string::npos);
  // Authorization header values, up to their line end.
  const std::string lower = LowerCaseAscii(out);
  std::string masked;
  size_t from = 0;
  // Positions found in the lower-cased copy are applied to out, which works because ASCII
  // lower-casing keeps each byte in its place. "Authorization: Basic abc" becomes "Authorization:
  // ***": the name and the spaces after it stay, and the rest of the line is replaced.
  for (size_t at = lower.find(kAuthorizationName); at != std::string::npos;
       at = lower.find(kAuthorizationName, from)) {
    size_t value = at + std::strlen(kAuthorizationName);
    while (value < out.size() && out[value] == ' ') ++value;
    const size_t lineEnd = std::min(out.find_first_of("\r\n", value), out.size());
    masked.append(out, from, value - from);
    if (lineEnd > value) masked += kMasked;
    from = lineEnd;
  }
  masked.append(out, from, std::string::npos);
  return masked;
}

// Prepares a user id for use between single quotes in a SQL statement. A quote is doubled, so
// o'brien becomes o''brien; one character outside the accepted set, such as a space or a
// semicolon, rejects the whole id with an empty result, which callers must treat as unusable.
std::string CiscoSQLUserId(const std::string& UserId) {
  std::string out;
  for (const char c : UserId) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == '@';
    if (c == '\'') out += "''";
    else if (plain) out.push_back(c);
    else return std::string();
  }
  return out;
}

std::string AXLEnvelope(const std::string& Operation, const std::string& Content) {
  return std::string(kEnvelopeStart) + Group("ns:" + Operation, Content) + kEnvelopeEnd;
}

// The node returned belongs to Doc, so Doc must outlive its use; that is why each reader declares
// its own document first. Null stands for an empty response, text that does not parse, and an
// answer without the return element of this operation.
TXMLObject* AXLReturn(TXMLObject& Doc, const std::string& Response, const std::string& Operation) {
  if (Response.empty() || !Doc.ParseXML(Response)) return nullptr;
  TXMLObject* node = nullptr;
  Doc.XPath(kReturnPathStart + Operation + kReturnPathEnd, xetXML, &node);
  return node;
}

namespace {

TCiscoAccount ReadCUCMUser(TXMLObject* User) {
  TCiscoAccount a;
  a.Email = AXLText(User, "mailid");
  // The uuid is an attribute of the user element, not a child, and is stored without its
  // surrounding quotes.
  a.ObjectId = DequoteStr(User->Attribute("uuid"));
  a.UserId = AXLText(User, "userid");
  a.Extension = User->XPath("primaryExtension/pattern");
  a.TelephoneNumber = AXLText(User, "telephoneNumber");
  // Falls back to the capitalised tag when the first spelling gives nothing.
  if (a.TelephoneNumber.empty()) a.TelephoneNumber = AXLText(User, "TelephoneNumber");
  a.FirstName = AXLText(User, "firstName");
  a.LastName = AXLText(User, "lastName");
  return a;
}

}  // namespace

std::unique_ptr<TCiscoList<TCiscoAccount>> ReadCUCMUsers(const std::string& Response) {
  TXMLObject doc;
  const TXMLObject* ret = AXLReturn(doc, Response, kOpListUser);
  if (!ret) return nullptr;
  auto list = std::make_unique<TCiscoList<TCiscoAccount>>();
  EachChild(ret, kUserTag, [&](TXMLObject* user) { list->push_back(std::make_unique<TCiscoAccount>(ReadCUCMUser(user))); });
  return list;
}

// Reads the voicemail server's answer, which has Users as its top element and no SOAP envelope, so
// AXLReturn is not used. The extension comes from DtmfAccessId, and TelephoneNumber is not filled.
std::unique_ptr<TCiscoList<TCiscoAccount>> ReadCUCUsers(const std::string& Response) {
  TXMLObject doc;
  if (Response.empty() || !doc.ParseXML(Response)) return nullptr;
  const TXMLObject* users = doc.Child(kUsersTag);
  if (!users) return nullptr;
  auto list = std::make_unique<TCiscoList<TCiscoAccount>>();
  EachChild(users, kVMUserTag, [&](TXMLObject* user) {
    auto a = std::make_unique<TCiscoAccount>();
    a->Email = AXLText(user, "SmtpAddress");
    a->ObjectId = AXLText(user, "ObjectId");
    a->UserId = AXLText(user, "Alias");
    a->Extension = AXLText(user, "DtmfAccessId");
    a->FirstName = AXLText(user, "FirstName");
    a->LastName = AXLText(user, "LastName");
    list->push_back(std::move(a));
  });
  return list;
}

// A user without an associatedDevices element gives an empty device record; null is kept for an
// answer that could not be read.
std::unique_ptr<TCiscoUserDevices> ReadCUCMUserDevices(const std::string& Response) {
  TXMLObject doc;
  TXMLObject* ret = AXLReturn(doc, Response, kOpGetUser);
  if (!ret) return nullptr;
  auto devices = std::make_unique<TCiscoUserDevices>();
  TXMLObject* associated = nullptr;
  ret->XPath("user/associatedDevices", xetXML, &associated);
  if (associated)
    for (const TXMLObject* device : associated->Children()) devices->AddDevice(device->Value());
  return devices;
}

std::unique_ptr<TCiscoList<TCiscoPhone>> ReadCUCMPhones(const std::string& Response) {
  TXMLObject doc;
  const TXMLObject* ret = AXLReturn(doc, Response, kOpListPhone);
  if (!ret) return nullptr;
  auto list = std::make_unique<TCiscoList<TCiscoPhone>>();
  EachChild(ret, kPhoneTag, [&](TXMLObject* node) {
    auto phone = std::make_unique<TCiscoPhone>();
    phone->Name = AXLText(node, "name");
    phone->DigestUser = AXLText(node, "digestUser");
    // Profile, protocol and model go through setters, while the name and digest user are assigned
    // directly.
    phone->SetSecurityProfile(AXLText(node, "securityProfileName"));
    phone->SetProtocol(AXLText(node, "protocol"));
    phone->SetModel(AXLText(node, "model"));
    list->push_back(std::move(phone));
  });
  return list;
}

std::unique_ptr<TCiscoPhoneAdvancedInfo> ReadCUCMPhoneAdvancedInfo(const std::string& Response,
                                                                   const std::string& Name) {
  TXMLObject doc;
  TXMLObject* ret = AXLReturn(doc, Response, kOpGetPhone);
  if (!ret) return nullptr;
  auto info = std::make_unique<TCiscoPhoneAdvancedInfo>();
  // The name is the one the caller asked for and is not read back from the answer; only the
  // extension is.
  info->PhoneName = Name;
  info->Extension = ret->XPath("phone/lines/line/dirn/pattern");
  return info;
}

std::unique_ptr<TCiscoList<TCiscoLine>> ReadCUCMLines(const std::string& Response) {
  TXMLObject doc;
  const TXMLObject* ret = AXLReturn(doc, Response, kOpListLine);
  if (!ret) return nullptr;
  auto list = std::make_unique<TCiscoList<TCiscoLine>>();
  EachChild(ret, kLineTag, [&](TXMLObject* node) {
    auto line = std::make_unique<TCiscoLine>();
    line->Pattern = AXLText(node, "pattern");
    list->push_back(std::move(line));
  });
  return list;
}

std::unique_ptr<TCiscoSecurityProfile> ReadCUCMSecurityProfile(const std::string& Response, const std::string& Name) {
  TXMLObject doc;
  // Only the presence of a return element is tested, so a non-null result means that the phone
  // system knows a profile of this name. None of its settings are read.
  if (!AXLReturn(doc, Response, kOpGetPhoneSecurityProfile)) return nullptr;
  auto profile = std::make_unique<TCiscoSecurityProfile>();
  profile->Name = Name;
  return profile;
}

std::string ReadEncryptedDigestCredentials(const std::string& Response) {
  TXMLObject doc;
  TXMLObject* ret = AXLReturn(doc, Response, kOpExecuteSQLQuery);
  return ret ? ret->XPath("row/passwordreverse") : std::string();
}

bool ReadAuthenticated(const std::string& Response) {
  TXMLObject doc;
  TXMLObject* ret = AXLReturn(doc, Response, kOpAuthenticateUser);
  // Compares with the exact text "true"; a missing element or any other spelling counts as not
  // authenticated.
  return ret && ret->XPath("userAuthenticated") == kTrue;
}

bool ReadAXLDone(const std::string& Response, const std::string& Operation) {
  TXMLObject doc;
  const TXMLObject* ret = AXLReturn(doc, Response, Operation);
  // For operations that change something: success needs a return element with a value in it, so an
  // empty one counts as failure just like a missing one.
  return ret && !ret->Value().empty();
}

// ---- the client ---------------------------------------------------------------

TCiscoClient::TCiscoClient(const std::string& OwnerEmail, const std::string& BaseUrl, const std::string& UserName,
                           const std::string& Password, const std::string& UserObjectId, TCiscoClientType Type)
    : UserName(UserName),
      Password(Password),
      UserObjectId(UserObjectId),
      OwnerEmail(OwnerEmail),
      BaseUrl(BaseUrl),
      Type_(Type) {
  // Clients made at the same moment must not both decide the folder is unset.
  std::lock_guard<std::mutex> guard(gEncoderFolderLock);
  // A folder that is already set is left alone. While no audio service is set, MP3LibraryFolder
  // answers an empty string and SetMP3LibraryFolder does nothing, so a client made later tries
  // again.
  if (!MP3LibraryFolder().empty()) return;
  const std::string install = InstallPath();
  if (!install.empty() && FileExistsUtf8(install + kMP3EncoderLibrary, true)) SetMP3LibraryFolder(install);
}

// The response body is returned whatever the HTTP status was, and Success, when given, reports the
// status separately. AXLRequest and ListCUCUsers do not ask for Success, since their readers judge
// the answer by its content.
std::string TCiscoClient::SendRequest(const std::string& Path, bool ToMemory, const std::string& Method,
                                      const std::string& Body, const std::string& SOAPAction, bool* Success) {
  if (Success) *Success = false;
  try {
    std::string base = BaseUrl;
    if (base.find(kHTTPScheme) == std::string::npos && base.find(kHTTPSScheme) == std::string::npos)
      base = kHTTPSScheme + base;
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + Path;
    // The question mark is fixed, so a path that brings its own query cannot be combined with a
    // user object id.
    if (!UserObjectId.empty()) url += std::string("?") + kUserObjectIdParam + URLEncode(UserObjectId);

    std::string headers = kAuthorizationBasic + Base64EncodeStr(UserName + ":" + Password) + kCRLF;
    headers += std::string(kConnectionClose) + kCRLF;
    // The length counts bytes, as HTTP requires. Whether a SOAPAction is given decides between the
    // SOAP content type and plain XML.
    if (!Body.empty()) {
      headers += kContentLength + std::to_string(Body.size()) + kCRLF;
      if (!SOAPAction.empty())
        headers += std::string(kContentTypeSOAP) + kCRLF + kSOAPActionHeader + Trim(SOAPAction) + kCRLF;
      else
        headers += std::string(kContentTypeXML) + kCRLF;
    }
    const bool debug = DebugLogOn();
    // The URL and the masked body are logged but not the headers, which hold the Basic
    // credentials.
    if (debug) CiscoLog(kRequestDump + url + kCRLF + MaskCiscoSecrets(Body), 4, kLogFlagAllLines);

    TDownloadURLInfo info;
    info.Flags = kKeepResponseHeader;
    info.CAFile = CAFile;
    info.ctx_client = UncheckedContext(url);
    // DownloadURL receives the body inside its method argument, after a line break. Without a body
    // the argument is just the method, such as GET.
    const std::string method = Body.empty() ? Method : Method + kCRLF + Body;
    std::string response;
    // Caught here and not only by the outer handler, so that a failed download still reaches the
    // log lines and CloseDownloadURLInfo below.
    try {
      response = DownloadURL(url, false, method, headers, 0, std::string(), &info, ToMemory, nullptr, false, 0,
                             nullptr);
    } catch (...) {
      response.clear();
    }
    if (debug) {
      // Only the logged copy is reformatted; the caller gets the response as it was received.
      const std::string shown = !response.empty() && response[0] == '<' ? FormatXMLForLog(response) : response;
      CiscoLog(kResponseDump + MaskCiscoSecrets(shown), 4, kLogFlagAllLines);
      if (response.empty()) CiscoLog(kResponseDump + MaskCiscoSecrets(info.ResponseHeader), 4, kLogFlagAllLines);
    }
    // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 404 / 100 is 4.
    if (Success) *Success = info.ResponseCode / 100 == 2;
    CloseDownloadURLInfo(info);
    return response;
  } catch (...) {
    return std::string();
  }
}

// Text that does not parse comes back unchanged, so a damaged answer is still visible in the log.
std::string TCiscoClient::FormatXMLForLog(const std::string& Text) {
  TXMLObject doc;
  if (!doc.ParseXML(Text)) return Text;
  return doc.XML(true, false);
}

// The SOAPAction value is sent in double quotes, as SOAP 1.1 asks, and names the same operation as
// the envelope.
std::string TCiscoClient::AXLRequest(const std::string& Operation, const std::string& Content) {
  return SendRequest(kAXLPath, true, kMethodPOST, AXLEnvelope(Operation, Content),
                     "\"" + std::string(kAXLSOAPActionStart) + Operation + "\"");
}

std::unique_ptr<TCiscoList<TCiscoAccount>> TCiscoClient::GetUsers() {
  return Type_ == ccCUC ? ListCUCUsers() : ListCUCMUsers();
}

std::unique_ptr<TCiscoList<TCiscoAccount>> TCiscoClient::ListCUCMUsers() {
  // The answer carries the fields named in returnedTags. Those that ReadCUCMUser reads, among them
  // mailid, userid and primaryExtension/pattern, must stay listed, or the matching account fields
  // would come back empty.
  const std::string content =
      Group("searchCriteria", Element("userid", kAllPattern)) + " " +
      Group("returnedTags", Empties({"firstName", "middleName", "lastName", "userid", "telephoneNumber", "mailid",
                                     "department", "manager", "userLocale"}) +
                                Group("primaryExtension", Empties({"pattern", "routePartitionName"})) +
                                Empties({"associatedPc", "enableCti", "status", "enableEmcc"}));
  return ReadCUCMUsers(AXLRequest(kOpListUser, content));
}

std::unique_ptr<TCiscoList<TCiscoAccount>> TCiscoClient::ListCUCUsers() {
  return ReadCUCUsers(SendRequest(kVMRestUsersPath, true, kMethodGET, std::string(), std::string()));
}

std::unique_ptr<TCiscoUserDevices> TCiscoClient::GetCUCMUserDevices(const std::string& UserAlias) {
  const std::string content = Element("userid", UserAlias) + " " + Group("returnedTags", Empty("associatedDevices"));
  return ReadCUCMUserDevices(AXLRequest(kOpGetUser, content));
}

// Sends the given list as it is and merges nothing with the devices the user already has. To add
// one device, read the present list with GetCUCMUserDevices and pass it back with the addition.
bool TCiscoClient::UpdateCUCMuserDevices(const std::string& UserID, const TAnsiStrings& Devices) {
  std::string devices;
  for (int32_t i = 0; i < Devices.GetCount(); ++i) devices += Element("device", Devices.Get(i));
  return ReadAXLDone(AXLRequest(kOpUpdateUser, Element("userid", UserID) + " " + Group("associatedDevices", devices)),
                     kOpUpdateUser);
}

// Password is the end user's new credential and hides the member of the same name, which
// SendRequest uses to log on. The digestCredentials element is one that MaskCiscoSecrets hides in
// the log.
bool TCiscoClient::SetDigestCredentials(const std::string& UserID, const std::string& Password) {
  return ReadAXLDone(
      AXLRequest(kOpUpdateUser, Element("userid", UserID) + " " + Element("digestCredentials", Password)),
      kOpUpdateUser);
}

// The end user's password travels in the request body; the HTTP logon is still the client's own
// account. The domain is not used.
bool TCiscoClient::AuthenticateEndUser(const std::string& /*DomainStr*/, const std::string& UserId,
                                       const std::string& Pass) {
  return ReadAuthenticated(
      AXLRequest(kOpAuthenticateUser, Element("userid", UserId) + " " + Element("password", Pass)));
}

std::string TCiscoClient::GetEncryptedDigestCredentials(const std::string& UserId) {
  const std::string sqlUserId = CiscoSQLUserId(UserId);
  // An id that CiscoSQLUserId rejects sends no request, and the caller sees the same empty string
  // as for a user without a stored value.
  if (sqlUserId.empty()) return std::string();
  return ReadEncryptedDigestCredentials(
      AXLRequest(kOpExecuteSQLQuery, Element("sql", kCredentialsQueryStart + sqlUserId + "'")));
}

std::unique_ptr<TCiscoList<TCiscoPhone>> TCiscoClient::ListCUCMPhones() {
  // ReadCUCMPhones reads name, digestUser, securityProfileName, protocol and model, so these tags
  // must stay in the list.
  const std::string content = Group("searchCriteria", Element("name", kAllPattern)) + " " +
                              Group("returnedTags", Empties({"ownerUserName", "digestUser", "securityProfileName",
                                                             "protocol", "class", "product", "name", "model"}));
  return ReadCUCMPhones(AXLRequest(kOpListPhone, content));
}

std::unique_ptr<TCiscoPhoneAdvancedInfo> TCiscoClient::GetCUCMPhoneAdvancedInfo(const std::string& Name) {
  return ReadCUCMPhoneAdvancedInfo(AXLRequest(kOpGetPhone, Element("name", Name)), Name);
}

// Creates a phone with a single line, hence index 1 and one button, and makes UserId both its
// owner and its digest user. The device pool, the SIP profile and the security profile are only
// referred to by name, so they have to exist on the phone system beforehand.
bool TCiscoClient::AddCUCMPhone(const std::string& Name, const std::string& Desc, const std::string& Extension,
                                const std::string& UserId) {
  const std::string line = Group(
      "line", Element("index", "1") + Empties({"label", "asciiLabel", "display"}) +
                  Group("dirn", Element("pattern", Extension) + Empty("routePartitionName")));
  const std::string phone =
      Element("name", Name) + Element("description", Desc) + Element("product", kCiscoModelThirdPartyBasic) +
      Element("model", kCiscoModelThirdPartyBasic) + Element("class", "Phone") +
      Element("protocol", kCiscoProtocolSIP) + Element("protocolSide", "User") +
      Element("devicePoolName", "Default") + Element("securityProfileName", kCiscoSecurityProfileName) +
      Element("sipProfileName", "Standard SIP Profile") + Group("lines", line) + Element("numberOfButtons", "1") +
      Element("ownerUserName", UserId) + Element("phoneTemplateName", kCiscoModelThirdPartyBasic) +
      Element("digestUser", UserId);
  return ReadAXLDone(AXLRequest(kOpAddPhone, Group("phone", phone)), kOpAddPhone);
}

std::unique_ptr<TCiscoList<TCiscoLine>> TCiscoClient::GetCUCMLines() {
  const std::string content =
      Group("searchCriteria", Element("pattern", kAllPattern)) + " " + Group("returnedTags", Empty("pattern"));
  return ReadCUCMLines(AXLRequest(kOpListLine, content));
}

bool TCiscoClient::AddCUCMLine(const std::string& Extension) {
  return ReadAXLDone(AXLRequest(kOpAddLine, Group("line", Element("pattern", Extension))), kOpAddLine);
}

std::unique_ptr<TCiscoSecurityProfile> TCiscoClient::GetCUCMsecurityProfile(const std::string& Name) {
  return ReadCUCMSecurityProfile(AXLRequest(kOpGetPhoneSecurityProfile, Element("name", Name)), Name);
}

// Uses the same model and protocol constants as AddCUCMPhone, because a security profile belongs
// to one phone type and protocol. AddCUCMPhone refers to kCiscoSecurityProfileName, so a profile
// meant for its phones must be added under that name.
bool TCiscoClient::AddCUCMSecurityProfile(const std::string& Name, const std::string& Desc) {
  // Signalling to these phones is neither encrypted nor authenticated by
  // certificate: the third-party SIP phones the server serves need it so.
  const std::string profile =
      Element("phoneType", kCiscoModelThirdPartyBasic) + Element("protocol", kCiscoProtocolSIP) +
      Element("name", Name) + Element("description", Desc) + Element("deviceSecurityMode", "Non Secure") +
      Element("authenticationMode", "By Null String") + Element("keySize", "1024") +
      Element("tftpEncryptedConfig", "false") + Element("nonceValidityTime", "600") +
      Element("transportType", "TCP+UDP") + Element("sipPhonePort", "5060") +
      Element("enableDigestAuthentication", "true") + Element("excludeDigestCredentials", "false");
  return ReadAXLDone(AXLRequest(kOpAddPhoneSecurityProfile, Group("phoneSecurityProfile", profile)),
                     kOpAddPhoneSecurityProfile);
}

// Returns an extension that exists on the phone system afterwards, or an empty string on failure.
// A preferred extension that is already listed is returned without adding a line; otherwise the
// preferred one, or the next free number, is added first. If the lines cannot be read, a preferred
// extension is still tried, but without one there is no candidate and the result is empty.
std::string TCiscoClient::CreateNewExtension(const std::string& PreferredExtension) {
  std::string candidate;
  bool found = false;
  if (const auto lines = GetCUCMLines()) {
    int32_t highest = -1;
    for (const auto& line : *lines) {
      if (!PreferredExtension.empty() && PreferredExtension == line->Pattern) found = true;
      highest = std::max(highest, AnsiToInteger(line->Pattern));
    }
    candidate = highest < 0 ? "1" : std::to_string(static_cast<int64_t>(highest) + 1);
  }
  if (!PreferredExtension.empty()) candidate = PreferredExtension;
  if (found) return PreferredExtension;
  if (!candidate.empty() && !AddCUCMLine(candidate)) return std::string();
  return candidate;
}

// Writes every usable user into one XML document. Start is ignored and Count does not limit the
// list; it only serves the comparison for Full. When the users cannot be read, the result is false
// with ResultData empty.
bool TCiscoClient::ListAccounts(const std::string& DomainStr, const TCiscoDomainSyncSettings& Settings,
                                int32_t /*Start*/, int32_t Count, bool& Full, std::string& ResultData) {
  ResultData.clear();
  Full = false;
  const auto users = GetUsers();
  if (!users) return false;
  // Counts the users as received, before the loop skips any: 50 users with a Count of 50 set Full,
  // 49 do not.
  Full = static_cast<int64_t>(users->size()) == Count;
  TXMLObject doc;
  TXMLObject* root = doc.AddChild(kAccountsTag, "");
  for (const auto& user : *users) {
    const std::string username = Settings.TKSource == tuiUserName ? Settings.GetCiscoKey(*user) : user->UserId;
    const std::string candidates[4] = {GetAddressLocalPart(user->UserId), GetAddressLocalPart(user->Email),
                                       GetAddressLocalPart(user->Extension),
                                       GetAddressLocalPart(user->TelephoneNumber)};
    // The telephone number is left out of this test, so a user with nothing but a telephone number
    // is skipped, although the number does become an alias for the others.
    if (username.empty() || (candidates[0].empty() && candidates[1].empty() && candidates[2].empty())) continue;
    TXMLObject* account = root->AddChild(kAccountTag, "");
    account->AddChild("id", user->ObjectId);
    account->AddChild("accounttype", kAccountTypeUser);
    account->AddChild("username", username);
    TXMLObject* aliases = account->AddChild("aliases", "");
    // Adds each distinct, non-empty local part once, in the order of the array. The parts jsmith,
    // jsmith, 1001, 1001 give the aliases jsmith and 1001; the comparison is exact, so JSmith and
    // jsmith would both be kept.
    for (int i = 0; i < 4; ++i) {
      bool seen = candidates[i].empty();
      for (int j = 0; j < i && !seen; ++j) seen = candidates[j] == candidates[i];
      if (!seen) aliases->AddChild("alias", candidates[i]);
    }
    // Trim removes the space left over when only one of the two names is present.
    if (!user->FirstName.empty() || !user->LastName.empty())
      account->AddChild("name", Trim(user->FirstName + " " + user->LastName));
    account->AddChild("desc", "");
    account->AddChild("whenchanged", kWhenChangedUnknown);
    // Carries the plain user id even where username was taken from the settings' key.
    account->AddChild("authstring", DomainStr + ";" + user->UserId);
  }
  ResultData = doc.XML(true, false);
  return true;
}

}  // namespace gs
