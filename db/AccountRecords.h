// The account record's kind-specific fields and the domain settings record.
// Both records belong to the accounts subsystem; they are declared here, below
// it, because the accounts database rows map onto them field by field. The
// variants of TUserSetting overlay each other from kVariantStart on, so each
// kind's fields live in a namespace of their own.
#pragma once

#include <cstdint>

#include "db/RecordImage.h"
#include "db/StructureUnit.h"

namespace gs {

namespace detail {
template <size_t O, size_t C>
using TUserStr = TShortStringField<TUserSetting, O, C>;
template <typename T, size_t O>
using TUserVal = TScalarField<TUserSetting, T, O>;
}  // namespace detail

// aaUser.
namespace UserFields {
using namespace detail;
inline constexpr TUserStr<516, 127> MailBox{};
inline constexpr TUserVal<TUserState, 644> AccountDisabled{};
inline constexpr TUserVal<bool, 645> AccountValid{};
inline constexpr TUserVal<uint16_t, 646> InboxCountLimit{};
inline constexpr TUserVal<double, 648> AccountValidTill{};
inline constexpr TUserVal<bool, 656> XEnvelopeTo{};
inline constexpr TUserVal<bool, 658> ValidityReport{};
inline constexpr TUserVal<int32_t, 660> ValidityReportDays_InactiveFor{};
inline constexpr TUserVal<TAuthMode, 664> AuthMode{};
inline constexpr TUserVal<TAccountType, 665> AccountType{};
inline constexpr TUserStr<666, 91> IMAPMailbox{};
inline constexpr TUserVal<uint16_t, 758> UserFlags{};
inline constexpr TUserVal<uint32_t, 760> MaxMessageSize{};
inline constexpr TUserVal<bool, 764> SpamAdmin{};
inline constexpr TUserVal<uint8_t, 765> ExcludeFlags{};
inline constexpr TUserVal<TSpamFoldermode, 766> SpamFolder{};
inline constexpr TUserVal<TReportMode, 767> ReportMode{};
inline constexpr TUserVal<bool, 768> DummyA{};
inline constexpr TUserVal<bool, 769> ETRN{};
inline constexpr TUserVal<bool, 770> DeleteExpire{};
inline constexpr TUserVal<bool, 771> NULL_{};
inline constexpr TUserStr<772, 127> Password{};
inline constexpr TUserStr<900, 116> AuthModeValue{};
inline constexpr TUserVal<uint8_t, 1022> DomainAdminType{};
inline constexpr TUserVal<uint8_t, 1023> CopiesFlags{};
inline constexpr TUserVal<uint16_t, 1026> MBLimit{};
inline constexpr TUserStr<1028, 127> MailBoxPath{};
inline constexpr TUserStr<1156, 127> AlternateEmail{};
// Properties (12 bytes at 1284).
inline constexpr TUserVal<bool, 1284> Admin{};
inline constexpr TUserVal<bool, 1285> MaxBox{};
inline constexpr TUserVal<int32_t, 1288> MaxBoxSize{};
inline constexpr TUserVal<bool, 1292> RespondOnlyIfToMe{};
inline constexpr TUserVal<uint8_t, 1293> Respond{};
inline constexpr TUserVal<uint8_t, 1294> ServicesAccess{};
inline constexpr TUserVal<bool, 1295> UseRemoteAddress{};
inline constexpr TUserStr<1296, 255> ForwardTo{};
inline constexpr TUserStr<1552, 127> RespondWithValidity{};
inline constexpr TUserStr<1680, 63> ReplyFrom{};
inline constexpr TUserStr<1808, 127> MailIn{};
inline constexpr TUserStr<1936, 127> MailOut{};
inline constexpr TUserStr<2064, 255> ValidReport{};
inline constexpr TUserVal<bool, 2320> DeleteOlder{};
inline constexpr TUserVal<int32_t, 2324> DeleteOlderDays{};
inline constexpr TUserVal<bool, 2328> ForwardOlder{};
inline constexpr TUserVal<int32_t, 2332> ForwardOlderDays{};
inline constexpr TUserStr<2336, 255> ForwardOlderTo{};
inline constexpr TUserStr<2592, 127> RemoteAddress{};
}  // namespace UserFields

// aaMailingList, aaListServer and aaGroup.
namespace ListFields {
using namespace detail;
inline constexpr TUserStr<516, 255> OwnerAddress{};
inline constexpr TUserVal<bool, 772> CopyToOwner{};
inline constexpr TUserVal<uint8_t, 773> DigestConfirmed{};
inline constexpr TUserStr<774, 255> MailingListFile{};
inline constexpr TUserVal<bool, 1030> ListServer{};
inline constexpr TUserVal<bool, 1031> SendToSender{};
inline constexpr TUserStr<1032, 255> SubListFile{};
inline constexpr TUserVal<TAllList, 1288> SendAllLists{};
inline constexpr TUserStr<1289, 255> HeaderFile{};
inline constexpr TUserStr<1545, 255> FooterFile{};
inline constexpr TUserVal<bool, 1801> Moderated{};
inline constexpr TUserStr<1802, 127> ModeratedPassword{};
inline constexpr TUserVal<bool, 1930> DenyEXPNList{};
inline constexpr TUserVal<bool, 1931> MaxList{};
inline constexpr TUserVal<int32_t, 1932> MaxListSize{};
inline constexpr TUserVal<TMailHeaderSet, 1936> SetValue{};
inline constexpr TUserStr<1937, 127> HeaderValue{};
inline constexpr TUserStr<2065, 255> HelpFile{};
inline constexpr TUserVal<bool, 2321> MembersOnly{};
inline constexpr TUserVal<TMailHeaderSet, 2322> SetSender{};
inline constexpr TUserVal<TMailHeaderValue, 2323> ValueMode{};
inline constexpr TUserStr<2324, 127> AddToSubject{};
inline constexpr TUserVal<bool, 2452> JoinR{};
inline constexpr TUserVal<bool, 2453> LeaveR{};
inline constexpr TUserVal<bool, 2454> ListsR{};
inline constexpr TUserVal<bool, 2455> WhichR{};
inline constexpr TUserVal<bool, 2456> ReviewR{};
inline constexpr TUserVal<bool, 2457> ListSubject{};
inline constexpr TUserVal<TListSender, 2458> ListSender{};
inline constexpr TUserVal<bool, 2459> SeparateTo{};
inline constexpr TUserVal<bool, 2460> ServerModerated{};
inline constexpr TUserVal<uint8_t, 2461> ListNotify{};
inline constexpr TUserVal<bool, 2462> RemoveDeadAddresses{};
inline constexpr TUserVal<uint8_t, 2463> DefaultRights{};
inline constexpr TUserVal<uint32_t, 2464> ListBatch{};
inline constexpr TUserVal<uint8_t, 2468> Personalized{};
inline constexpr TUserVal<uint8_t, 2469> GroupwareFlags{};
inline constexpr TUserVal<char, 2470> GroupwareRightsDefault{};
inline constexpr TUserVal<int32_t, 2471> MaxMembers{};
inline constexpr TUserVal<bool, 2475> EditSentDate{};
inline constexpr TUserVal<bool, 2476> CheckMailbox{};
inline constexpr TUserVal<TSpamFoldermode, 2477> GSpamFolder{};
inline constexpr TUserVal<int32_t, 2478> ServicesAccess{};
inline constexpr TUserStr<2482, 127> HABFoldername{};
}  // namespace ListFields

namespace ExecFields {
using namespace detail;
inline constexpr TUserStr<516, 255> Application{};
inline constexpr TUserStr<772, 255> Parameters{};
inline constexpr TUserStr<1028, 255> ExecForwardCopy{};
inline constexpr TUserVal<TExecutableType, 1284> ExecType{};
inline constexpr TUserStr<1285, 255> ExecPass{};
}  // namespace ExecFields

namespace NotifyFields {
using namespace detail;
inline constexpr TUserStr<516, 255> MailAddress{};
inline constexpr TUserVal<bool, 772> SMSIntoSubject{};
inline constexpr TUserVal<int32_t, 776> Size{};
inline constexpr TUserVal<bool, 780> SendTo{};
inline constexpr TUserVal<bool, 781> SendFrom{};
inline constexpr TUserVal<bool, 782> SendSubject{};
inline constexpr TUserVal<bool, 783> SendBody{};
inline constexpr TUserVal<bool, 784> SendDateTime{};
inline constexpr TUserVal<TFilterType, 785> FilterType{};
inline constexpr TUserVal<bool, 786> FilterSend{};
inline constexpr TUserVal<THeaderType, 787> FilterHeaderType{};
inline constexpr TUserVal<TContainType, 788> FilterContainType{};
inline constexpr TUserStr<789, 255> FilterContain{};
inline constexpr TUserStr<1045, 255> SMSForwardCopy{};
inline constexpr TUserVal<bool, 1301> SkipAttach{};
inline constexpr TUserVal<TListSender, 1302> SMSSender{};
inline constexpr TUserVal<uint8_t, 1303> SMSCount{};
inline constexpr TUserStr<1304, 255> SMSFilterFile{};
inline constexpr TUserStr<1560, 255> SMSSubject{};
inline constexpr TUserStr<1816, 255> SMSBody{};
inline constexpr TUserStr<2072, 255> SMSFile{};
inline constexpr TUserStr<2328, 255> SMSFrom{};
inline constexpr TUserVal<bool, 2584> IMNotify{};
}  // namespace NotifyFields

namespace RouteFields {
using namespace detail;
inline constexpr TUserVal<TStaticRouteActivity, 516> Activity{};
inline constexpr TUserStr<517, 255> ActivityValue{};
inline constexpr TUserStr<773, 255> FilterFile{};
inline constexpr TUserVal<TRouteFilter, 1029> ExternalFilter{};
inline constexpr TUserStr<1030, 255> ExternalFilterFile{};
inline constexpr TUserVal<bool, 1286> ExternalDomain{};
inline constexpr TUserStr<1287, 255> SaveTo{};
inline constexpr TUserVal<TExternalFilterType, 1543> ExternalFilterType{};
}  // namespace RouteFields

namespace CatalogFields {
using namespace detail;
inline constexpr TUserStr<516, 255> CatalogFile{};
inline constexpr TUserVal<TListSender, 772> CatalogSender{};
inline constexpr TUserVal<bool, 773> CatalogGet{};
inline constexpr TUserVal<bool, 774> CatalogDir{};
inline constexpr TUserVal<bool, 775> CatalogSubject{};
inline constexpr TUserStr<776, 127> CatalogPassword{};
inline constexpr TUserVal<bool, 904> CatalogSendTo{};
}  // namespace CatalogFields

namespace ResourceFields {
using namespace detail;
inline constexpr TUserVal<TResourceType, 516> ResourceType{};
inline constexpr TUserVal<bool, 517> ResourceUnavailable{};
inline constexpr TUserVal<bool, 518> ResourceAllowConflicts{};
inline constexpr TUserStr<519, 255> ResourceManagers{};
inline constexpr TUserStr<775, 255> ResourceOrganizersFile{};
inline constexpr TUserVal<bool, 1031> ResourceNotificationToManager{};
}  // namespace ResourceFields

// One domain's settings (2497 bytes, the image of domain.cfg).
class TDomainConfig : public TRecordImage<TDomainConfig, 2497> {
public:
  static constexpr size_t kDomainToOldCapacity = 62;
#define GS_DOMAIN_CONFIG_FIELDS(X)                               \
  X(String, Description, 0, 56)                                  \
  X(Scalar, DiskQuota, 57, uint32_t)                             \
  X(Scalar, OtherAccess, 61, uint8_t)                            \
  X(Scalar, AccountNumber, 62, uint16_t)                         \
  X(Scalar, DomainType, 64, TDomainType)                         \
  X(String, DomainTo_old, 65, 62)                                \
  X(String, PostMaster, 128, 255)                                \
  X(String, AdminEmail, 384, 255)                                \
  X(Scalar, UnknownUsersForward, 640, TUnknownUsersType)         \
  X(String, UnknownUsersForwardTo, 641, 233)                     \
  X(Scalar, VerifyType, 875, TDomainVerifyType)                  \
  X(Scalar, IM, 876, bool)                                       \
  X(Scalar, GW, 877, bool)                                       \
  X(Scalar, CR, 878, bool)                                       \
  X(Scalar, AS_, 879, bool)                                      \
  X(Scalar, DisableAllUsers, 880, bool)                          \
  X(Scalar, UserMailbox, 881, uint32_t)                          \
  X(Scalar, UserMB, 885, uint32_t)                               \
  X(Scalar, UserNumber, 889, uint32_t)                           \
  X(Scalar, UserMsg, 893, uint32_t)                              \
  X(Scalar, InfoToAdmin, 897, bool)                              \
  X(Scalar, Expires, 898, bool)                                  \
  X(Scalar, ExpiresOn, 899, double)                              \
  X(Scalar, NotifyExpire, 907, bool)                             \
  X(Scalar, NotifyBeforeExpires, 908, int32_t)                   \
  X(Scalar, DeleteExpires, 912, bool)                            \
  X(String, HostName, 913, 127)                                  \
  X(String, FolderPath, 1041, 127)                               \
  X(Scalar, VolumeLimit, 1169, uint32_t)                         \
  X(Scalar, NumberLimit, 1173, uint32_t)                         \
  X(Scalar, Flags, 1177, uint16_t)                               \
  X(String, RovletPassword, 1179, 255)                           \
  X(Scalar, EditCounter, 1435, int64_t)                          \
  X(ZText, Domainto_Long, 1443, 1024)                            \
  X(String, ABQStatus, 2467, 1)                                  \
  X(Record, AntiSpamTresholds, 2469, TAntiSpamTresholds)
  GS_RECORD_LAYOUT(TDomainConfig, GS_DOMAIN_CONFIG_FIELDS)
};
GS_RECORD_LAYOUT_CHECK(TDomainConfig);

// Domainto_Long when it is not empty, else DomainTo_old.
std::string DomainConfigDomainTo(const TDomainConfig& config);
// A text longer than 62 characters goes into Domainto_Long (cut at 1023,
// DomainTo_old untouched); a shorter one into DomainTo_old with
// Domainto_Long emptied.
void SetDomainConfigDomainTo(TDomainConfig& config, const std::string& text);

}  // namespace gs
