// The accounts tables as the accounts schema defines them, for the row tests.
#pragma once

namespace gs::test {

// Holds three complete CREATE TABLE statements as compile-time strings, for accounts, aliases and
// domains, so a test can build these tables by running each one. None says IF NOT EXISTS, so an
// existing table of the same name must be dropped first or the statement fails. No foreign keys
// link the tables, so they can be created and dropped in any order, and the database itself won't
// catch an alias whose account is gone. In Users only U_ID is required and unique; two rows with
// the same U_Mailbox and U_Domain are accepted.
constexpr const char* kCreateUsers =
    "CREATE TABLE Users (U_Type INTEGER, U_ID INTEGER NOT NULL, U_Alias VARCHAR(255), U_Domain VARCHAR(95), "
    "U_AntiSpamIndex INTEGER, U_Name VARCHAR(127), U_Mailbox VARCHAR(127), U_AccountDisabled VARCHAR(1), "
    "U_AccountValid VARCHAR(1), U_AccountValidTill INTEGER, U_AllowRemote VARCHAR(1), U_ValidityReport VARCHAR(1), "
    "U_ValidityReportDays INTEGER, U_AuthMode VARCHAR(1), U_AccountType VARCHAR(1), U_IMAPMailbox VARCHAR(63), "
    "U_DontShowMessagesSize INTEGER, U_AVScan INTEGER, U_AnyPassword VARCHAR(1), U_ETRN VARCHAR(1), "
    "U_DeleteExpire VARCHAR(1), U_NULL VARCHAR(1), U_Password VARCHAR(63), U_AuthModeValue VARCHAR(127), "
    "U_IASCustom INTEGER, U_DomainAdmin VARCHAR(1), U_MailboxPath VARCHAR(127), U_Admin VARCHAR(1), "
    "U_MaxBox VARCHAR(1), U_MaxBoxSize INTEGER, U_RespondOnlyIfToMe VARCHAR(1), U_Respond INTEGER, "
    "U_ServicesAccess INTEGER, U_UseRemoteAddress VARCHAR(1), U_ForwardTo VARCHAR(255), U_RespondWith VARCHAR(127), "
    "U_MailIn VARCHAR(127), U_MailOut VARCHAR(127), U_ValidReport VARCHAR(127), U_DeleteOlder VARCHAR(1), "
    "U_DeleteOlderDays INTEGER, U_ForwardOlder VARCHAR(1), U_ForwardOlderDays INTEGER, "
    "U_ForceFromAddress VARCHAR(255), U_ForwardOlderTo VARCHAR(127), U_RemoteAddress VARCHAR(255), "
    "U_NoMailList VARCHAR(1), U_NumberSendLimit INTEGER, U_MegabyteSendLimit INTEGER, U_InboxCountLimit INTEGER, "
    "G_ServiceAccess INTEGER, G_HABFolderName VARCHAR(512), U_ABQStatus VARCHAR(1), PRIMARY KEY (U_ID))";
// There is no primary key or unique constraint here, so inserting the same alias, domain and user
// ID twice leaves two rows. Only A_UserID must be given; the alias and domain may be null.
constexpr const char* kCreateAliases =
    "CREATE TABLE Aliases (A_Alias VARCHAR(63), A_Domain VARCHAR(95), A_UserID INTEGER NOT NULL)";
// D_EditCounter is the one column with a default: an insert that leaves it out stores 0, while an
// explicit NULL is refused. D_Domain is not unique, so two rows with different D_ID values can
// carry the same name.
constexpr const char* kCreateDomains =
    "CREATE TABLE Domains (D_ID INTEGER NOT NULL, D_Domain VARCHAR(95), D_IP VARCHAR(46), D_Set VARCHAR(1), "
    "D_Description VARCHAR(56), D_DiskQuota INTEGER, D_OtherAccess INTEGER, D_Flags INTEGER, "
    "D_AccountNumber INTEGER, D_DomainType INTEGER, D_DomainTo VARCHAR(1024), D_PostMaster VARCHAR(127), "
    "D_AdminEmail VARCHAR(127), D_UnknownUsersForward INTEGER, D_UnknownUsersForwardTo VARCHAR(127), "
    "D_IM VARCHAR(1), D_Calendar VARCHAR(1), D_ChallengeResponse VARCHAR(1), D_MIAS VARCHAR(1), "
    "D_DisableAllUsers VARCHAR(1), D_UserMailbox INTEGER, D_UserMB INTEGER, D_UserNumber INTEGER, "
    "D_UserMsg INTEGER, D_InfoToAdmin VARCHAR(1), D_NumberLimit INTEGER, D_VolumeLimit INTEGER, "
    "D_Expires VARCHAR(1), D_ExpiresOn INTEGER, D_Notify VARCHAR(1), D_NotifyBefore INTEGER, "
    "D_DeleteExpired VARCHAR(1), D_Hostname VARCHAR(63), D_FolderPath VARCHAR(63), D_VerifyType VARCHAR(1), "
    "D_RovletPassword VARCHAR(255), D_EditCounter BIGINT DEFAULT 0 NOT NULL, D_LastChange INTEGER, "
    "D_ABQStatus VARCHAR(1), D_AntiSpamTresholds VARCHAR(255), PRIMARY KEY (D_ID))";

}  // namespace gs::test
