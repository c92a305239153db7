// The fixed vocabulary of the administration API: error identifiers, request
// words, permission levels, settings sections and resources, client policy
// keys, account property views, service names and DNS check kinds. Nothing in
// this library reads them; they are here so that every part of the system
// that speaks the API uses the same texts in the same order. Tables whose
// first entry is empty are indexed by an enumeration whose first value has
// no text; the others from 0 in the order given.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace gs {

// ---- error identifiers (wide texts), one table per category -------------------------
// In the first seven tables entry 0 is the category's default error.

inline constexpr std::array<std::u16string_view, 4> kAPIErrorsRequest = {
    u"iq_default", u"iq_empty_input", u"iq_root_tag_invalid", u"iq_query_xmlns_invalid"};
inline constexpr std::array<std::u16string_view, 9> kAPIErrorsAuthentication = {
    u"auth_default",        u"auth_digest_expired",         u"auth_login_invalid",
    u"auth_type_invalid",   u"auth_email_missing",          u"auth_password_missing",
    u"auth_digest_missing", u"auth_gateway_not_authorized", u"auth_gateway_command_not_allowed",
};
inline constexpr std::array<std::u16string_view, 12> kAPIErrorsAccount = {
    u"account_default",
    u"account_email_parameter_missing",
    u"account_invalid",
    u"account_type_property_missing",
    u"account_mailbox_property_missing",
    u"account_invalid_type",
    u"account_password_policy",
    u"account_permission",
    u"account_disabled",
    u"account_domain_limit_exceeded",
    u"account_member_itself",
    u"account_members_source_invalid",
};
inline constexpr std::array<std::u16string_view, 4> kAPIErrorsDomain = {u"domain_default", u"domain_parameter_empty",
                                                                        u"domain_invalid", u"domain_parameter_missing"};
inline constexpr std::array<std::u16string_view, 1> kAPIErrorsGlobal = {u"global_default"};
inline constexpr std::array<std::u16string_view, 3> kAPIErrorsSession = {u"session_default", u"session_create",
                                                                         u"session_invalid"};
inline constexpr std::array<std::u16string_view, 2> kAPIErrorsInvoker = {u"invoker_default",
                                                                         u"invoker_commandname_invalid"};
inline constexpr std::array<std::u16string_view, 1> kAPIErrorsWebmailSettings = {
    u"webmail_settings_insufficient_rights"};
inline constexpr std::array<std::u16string_view, 1> kAPIErrorsRules = {u"rule_at_least_one_condition_required"};
inline constexpr std::array<std::u16string_view, 3> kAPIErrorsSpamQueue = {
    u"spam_queue_item_does_not_exist", u"spam_queue_item_invalid_type_in_this_context",
    u"spam_queue_item_invalid_owner"};

// The ten categories in order: request, authentication, account, domain,
// global, API connection state, command invoker, web mail settings, rules,
// spam queue.
inline constexpr std::array<std::span<const std::u16string_view>, 10> APIErrorIdentifiers = {
    kAPIErrorsRequest, kAPIErrorsAuthentication, kAPIErrorsAccount,         kAPIErrorsDomain, kAPIErrorsGlobal,
    kAPIErrorsSession, kAPIErrorsInvoker,        kAPIErrorsWebmailSettings, kAPIErrorsRules,  kAPIErrorsSpamQueue};

inline constexpr std::array<std::string_view, 6> APIDigitNames = {"0", "1", "2", "3", "4", "5"};

// ---- request vocabulary ---------------------------------------------------------

inline constexpr std::array<std::string_view, 3> IQTypeNames = {"get", "set", "push"};
inline constexpr std::array<std::string_view, 3> IQContentTypeNames = {"application/octet-stream", "application/xml",
                                                                       "text/json"};
inline constexpr std::array<std::string_view, 2> IQNamespaceNames = {"unknown", "admin:iq:rpc"};
inline constexpr std::array<std::string_view, 9> IQCommandList = {
    "AUTHENTICATE",        "GETAUTHCHALLENGE",          "GETSERVERPROPERTIES",
    "GETWEBMAILRESOURCE",  "SENDGATEWAYAUTHENTICATION", "AUTHENTICATEWEBCLIENT",
    "GETWEBMAILRESOURCES", "GETADMINRESOURCES",         "GETADMINRESOURCE",
};

// ---- permissions, settings sections and resources ---------------------------------

inline constexpr std::array<std::string_view, 4> PermissionLevelNames = {"", "NONE", "VIEW", "FULL"};
inline constexpr std::array<std::string_view, 10> SettingsSectionNames = {
    "",          "LOGIN_SETTINGS", "LAYOUT_SETTINGS", "RESTRICTIONS", "RESET_SETTINGS",
    "LANGUAGES", "SIGNUP_DOMAINS", "SKINS",           "PATHS",        "BASIC",
};
inline constexpr std::array<std::string_view, 27> WebmailResourceNames = {
    "",
    "GW_MYGROUP",
    "AUTORESPONDER",
    "FORWARDER",
    "FILTER_RULES",
    "ANTISPAM",
    "CALL_FORWARDING",
    "WEATHER",
    "HOLIDAYS",
    "LANGUAGES",
    "SKINS",
    "CERTIFICATE",
    "COOKIE_SETTINGS",
    "DOMAIN_SETTINGS",
    "SIGNUP_DOMAINS",
    "GLOBAL_SETTINGS",
    "LOGIN_SETTINGS",
    "SPELLCHECKER_LANGUAGES",
    "SIP_CALLS",
    "PATHS",
    "STREAMHOST",
    "PASSWORD_POLICY",
    "TIMEZONES",
    "TAGS",
    "FONTS",
    "ALIASES",
    "LAYOUT_SETTINGS",
};
inline constexpr std::array<std::string_view, 3> AdminResourceNames = {"", "LAYOUT_SETTINGS", "RESTRICTIONS"};
inline constexpr std::array<std::string_view, 3> AdminSettingsSectionNames = {"", "LAYOUT_SETTINGS", "LANGUAGES"};

// ---- client policies and account property views ---------------------------------------

// The policies that the properties global_outlookpolicies and
// a_outlookpolicies carry.
inline constexpr std::array<std::string_view, 22> OutlookPolicyKeys = {
    "FOLDERSYNCINTERVAL",
    "SYNCSELECTEDFOLDERS",
    "SYNCSELECTEDFOLDERSSTANDARD",
    "FULLSYNCTHRESHOLD",
    "SYNCIMMEDIATELY",
    "COMBINEDDOWNLOADTHRESHOLD",
    "SETADDRESSBOOKSNAMES",
    "SYNCHRONIZEGALS",
    "AUTHETNICATIONMETHOD",
    "LINESECURITY",
    "LOGINPORT",
    "DONOTSHOWLOGINERRORS",
    "SLIPTRASHFOLDERSTARTUPCHECK",
    "DISABLETNEF",
    "AUTOREVERTCHANGES",
    "DONOTSHOWPROGRESS",
    "SHOWDESKTOPNOTIFICATION",
    "PLAYDEFAULTSOUND",
    "CHECKFORUPDATES",
    "LOGLEVEL",
    "DELETELOGS",
    "DONOTSHOWCONNECTIONERRORS",
};

// Property names (of APIPropertyRows.h) in mixed case.
inline constexpr std::array<std::string_view, 11> AccountOverviewProperties = {
    "A_Name",          "U_Mailbox",           "A_Quota",           "A_Image",     "A_LastLoginIP",
    "A_LastLoginTime", "A_MessagesSentToday", "U_NumberSendLimit", "A_AliasList", "A_AdminType",
    "A_State",
};
inline constexpr std::array<std::string_view, 12> AccountLimitProperties = {
    "U_MaxBox",
    "U_MaxBoxSize",
    "U_MaxMessageSize",
    "U_MegabyteSendLimit",
    "U_NumberSendLimit",
    "A_State",
    "U_InactiveFor",
    "U_AccountValid",
    "U_AccountValidTill_Date",
    "U_ValidityReport",
    "U_ValidityReportDays",
    "U_DeleteExpire",
};
inline constexpr std::array<std::string_view, 6> AccountMailFlowProperties = {
    "U_ForwardTo", "U_AlternateEmail", "U_MailIn", "U_MailOut", "U_QuarantineReports", "U_SpamFolder"};

// ---- services and DNS checks ------------------------------------------------------------

// By service number (the runtime's TServiceType) from 0.
inline constexpr std::array<std::string_view, 33> APIServiceNames = {
    "SMTP",
    "POP3",
    "Control",
    "IM",
    "GW",
    "dummy",
    "SOCKS",
    "LDAP",
    "IMAP",
    "AntiVirus",
    "FTP",
    "AntiSpam",
    "VoIP",
    "SyncML",
    "WebMail",
    "WebDAV",
    "SMS",
    "SyncPush",
    "CommTouch",
    "Tunnels",
    "SIPCall",
    "ActiveSync",
    "AntiSpam Reports",
    "Vovizo",
    "Rovlet",
    "All",
    "None",
    "SNMP",
    "Proxy",
    "Voice Mail",
    "TarnvekD",
    "Conferencing",
    "Kaspersky Updater",
};

inline constexpr std::array<std::string_view, 5> DNSRecordKindNames = {"MX", "A", "SRV", "PTR", "TXT"};
inline constexpr std::array<std::string_view, 10> DomainDNSCheckNames = {
    "MX", "AUTODISCOVER", "AUTODISCOVER_SRV", "WEBDAV", "SIP", "XMPP", "ISCHEDULE", "RDNS", "SPF", "DKIM",
};

}  // namespace gs
