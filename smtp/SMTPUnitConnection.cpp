#include "smtp/SMTPUnitConnection.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <type_traits>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Zlibex.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnit.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

// The block's fields follow each other from byte 1 to its end without a gap,
// so every byte of the stored form belongs to a field.
constexpr bool PublicBlockIsContiguous() {
  size_t end = 1;
  for (const TFieldSpan& field : TSMTPPublicBlock::kLayout) {
    if (field.Offset != end) return false;
    end = field.Offset + field.Size;
  }
  return end == TSMTPPublicBlock::kSize;
}
static_assert(PublicBlockIsContiguous(), "the public block's fields must cover it without gaps");

TSMTPPublicBlock PackFields(const TSMTPConnection& connection) {
  TSMTPPublicBlock block;
#define GS_SMTP_PACK_FIELD(Kind, Name, O, ...) block.Set(TSMTPPublicBlock::Name, connection.Name);
  GS_SMTP_PUBLIC_FIELDS(GS_SMTP_PACK_FIELD)
#undef GS_SMTP_PACK_FIELD
  return block;
}

// Readers that fill a field in place: texts keep their buffers, the account
// record is copied once.
template <typename T, size_t O>
void ReadField(const TSMTPPublicBlock& block, TScalarField<TSMTPPublicBlock, T, O> field,
               std::type_identity_t<T>& member) {
  member = block.Get(field);
}
template <size_t O, size_t C>
void ReadField(const TSMTPPublicBlock& block, TShortStringField<TSMTPPublicBlock, O, C>, std::string& member) {
  const uint8_t* at = block.Data() + O;
  member.assign(reinterpret_cast<const char*>(at + 1), at[0] < C ? at[0] : C);
}
template <size_t O>
void ReadField(const TSMTPPublicBlock& block, TRecordField<TSMTPPublicBlock, TUserSetting, O, 1>,
               TUserSetting& member) {
  member.Assign(block.Bytes().substr(O, TUserSetting::kSize));
}

void UnpackFields(TSMTPConnection& connection, const TSMTPPublicBlock& block) {
#define GS_SMTP_UNPACK_FIELD(Kind, Name, O, ...) ReadField(block, TSMTPPublicBlock::Name, connection.Name);
  GS_SMTP_PUBLIC_FIELDS(GS_SMTP_UNPACK_FIELD)
#undef GS_SMTP_UNPACK_FIELD
}

// Inflates a stored text that holds exactly one whole block; False for
// anything else (a short or long block, a damaged stream, raw bytes). The
// stream is inflated straight into the block and finished in one call, so
// zlib neither keeps a window of its own nor hands out a copy.
bool InflateWholeBlock(const std::string& text, TSMTPPublicBlock& block) {
  const std::string decoded = Base64DecodeStr(text);
  if (decoded.empty() || decoded.size() > static_cast<size_t>(INT32_MAX)) return false;
  TZStreamRec zs{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(decoded.data()));
  zs.avail_in = static_cast<uInt>(decoded.size());
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_out = block.Data();
  zs.avail_out = static_cast<uInt>(TSMTPPublicBlock::kSize);
  // A longer stream stops with the block full and without its end.
  const bool whole = inflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out == TSMTPPublicBlock::kSize;
  inflateEnd(&zs);
  return whole;
}

// The password of each account kind that has one; the stored block is no
// place for it (deflate and Base64 hide nothing).
void ClearAccountSecrets(TUserSetting& account) {
  switch (account.Get(TUserSetting::Attribute)) {
    case aaUser:
      account.Set(UserFields::Password, "");
      break;
    case aaMailingList:
    case aaListServer:
    case aaGroup:
      account.Set(ListFields::ModeratedPassword, "");
      break;
    case aaExecutable:
      account.Set(ExecFields::ExecPass, "");
      break;
    case aaCatalog:
      account.Set(CatalogFields::CatalogPassword, "");
      break;
    default:
      break;
  }
}

template <typename Read>
std::string SocketText(const TSMTPConnection& connection, Read read) {
  try {
    return read(*connection.ClientSocket);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string PortText(int32_t port) { return port > 0 ? std::to_string(port) : std::string(); }

}  // namespace

TSMTPPublicBlock PackPublicBlock(const TSMTPConnection& connection) {
  TSMTPPublicBlock block = PackFields(connection);
  TUserSetting account = block.Get(TSMTPPublicBlock::LocalUser);
  ClearAccountSecrets(account);
  block.Set(TSMTPPublicBlock::LocalUser, account);
  return block;
}

void UnpackPublicBlock(TSMTPConnection& connection, std::string_view bytes) {
  TSMTPPublicBlock block = PackFields(connection);
  const size_t count = bytes.size() < TSMTPPublicBlock::kSize ? bytes.size() : TSMTPPublicBlock::kSize;
  for (size_t i = 0; i < count; ++i) block.Data()[i] = static_cast<uint8_t>(bytes[i]);
  UnpackFields(connection, block);
}

std::string StorePublicBlock(const TSMTPConnection& connection) {
  const TSMTPPublicBlock block = PackPublicBlock(connection);
  return PackBufferToText(block.Data(), TSMTPPublicBlock::kSize);
}

void LoadPublicBlock(TSMTPConnection& connection, const std::string& text) {
  TSMTPPublicBlock block;
  // A whole block, the common case, needs no more. Anything else is read by
  // the general rule over the record's own block, so that a short stored
  // block leaves the fields past its end as they were.
  if (!InflateWholeBlock(text, block)) {
    block = PackFields(connection);
    UnpackTextToBuffer(text, block.Data(), TSMTPPublicBlock::kSize);
  }
  UnpackFields(connection, block);
}

void ClearSMTPConnection(TSMTPConnection& connection, bool KeepMessage, bool ClearDynamicHost) {
  TSMTPConnection& c = connection;
  const bool cutOff = !KeepMessage && c.State == stData;
  // The checkpoint lists the recipients, so it is written before they go.
  if (cutOff && !c.TRANSID.empty()) SaveCheckpointRecipients(c);

  c.Temp.clear();
  c.Recipient.clear();
  c.Attributes.clear();
  c.OriginalRecipient.clear();
  c.ForwardingSource.clear();
  if (ClearDynamicHost) c.DynamicHost.clear();
  c.RealRecipientsCounter.reset();
  c.VCardBuffer.reset();
  c.MIMEFrom.clear();
  if (KeepMessage) return;

  if (cutOff && c.TRANSID.empty()) DeleteFileUtf8(c.FileName, true);

  c.LastRecipient.clear();
  c.State = stInitial;
  c.From.clear();
  c.FileName.clear();
  c.DataLen = 0;
  c.Recipients = 0;
  c.OriginalRecipients = 0;
  c.ENVID.clear();
  c.TRANSID.clear();
  c.RET.clear();
  c.MsgID.clear();
  c.OriginalMsgID.clear();
  c.Size = 0;
  c.RecurseCount = 0;
  c.IsLocal = false;
  c.LocalUserEmail.clear();
  c.IsLocalUser = false;
  c.ForwardToHost = false;
  c.Flags = 0;
  c.UseESMTP = false;
  c.RemoveAddressFile.clear();
  c.IsRemoveList = false;
  c.IsSpam = false;
  c.SpamAction = 0;
  c.WhiteListed = false;
  c.Trash = false;
  c.SpamReason = 0;
  c.SpamHits = 0;
  c.SAScore = 0;
  c.BayesianProb = 0;
  c.SpamBody = 0;
  c.SpamBypass = 0;
  c.AVChecked = 0;
  c.NotCommonSpamActionSet = false;
  c.NotCommonSpamReasonSet = false;
  c.NotCommonSpamBypassSet = false;
  c.NotCommonIsSpamSet = false;
  c.NotCommonWHitelistedSet = false;
  c.NotCommonTrashSet = false;
  c.FileChangesDone = false;
  c.SSLProtocolFailure = false;
  c.SSLProtocolFailureCount = 0;
  c.SkipArchive = false;
  c.SkipBypassLocalUntrusted = false;
  c.MDAHandled = false;
  c.RoutingProcessed = false;
  c.DateTime = 0;
}

std::string GetRemoteIP(const TSMTPConnection& connection) {
  if (!connection.ClientSocket) return connection.RemoteAddress;
  return SocketText(connection, [](TCustomWinSocket& s) { return s.GetRemoteAddress(); });
}

std::string GetLocalIP(const TSMTPConnection& connection) {
  if (!connection.ClientSocket) return connection.LocalAddress;
  return SocketText(connection, [](TCustomWinSocket& s) { return s.GetLocalAddress(); });
}

std::string GetRemotePort(const TSMTPConnection& connection) {
  if (!connection.ClientSocket) return std::string();
  return SocketText(connection, [](TCustomWinSocket& s) { return PortText(s.GetRemotePort()); });
}

std::string GetLocalPort(const TSMTPConnection& connection) {
  if (!connection.ClientSocket) return std::string();
  return SocketText(connection, [](TCustomWinSocket& s) { return PortText(s.GetLocalPort()); });
}

std::string GetFilterHeaderValue(const TSMTPConnection& connection, const std::string& HeaderName) {
  if (HeaderName == kFilterHeaderFrom) return connection.From;
  if (HeaderName == kFilterHeaderTo) return GetListItem(connection.Recipient, connection.CurrentRecipient);
  return GetHeaderValue(connection.FileName, HeaderName, rhFirst, std::string(), std::string());
}

std::string GetListItem(const std::string& List, int32_t Index) {
  if (Index < 0) return std::string();
  return GetToken(List, Index, ';');
}

void SaveCheckpointRecipients(const TSMTPConnection& connection) {
  const std::string text = std::to_string(connection.Recipients) + "\r\n" + connection.Recipient + "\r\n";
  SaveStringToFile(text, connection.FileName + kCheckpointFileSuffix, false, false, true, true);
}

}  // namespace gs
