// Unit AccountsSettings: the accounts subsystem's settings snapshots (the
// password rules, logins, mailbox paths, quotas, account saves, domains, the
// account caches, welcome messages and the directory cache), made from the
// settings record in one step. The library's settings loader calls it after
// each reading of the record.
#pragma once

namespace gs {

void PublishAccountsSettings();

}  // namespace gs
