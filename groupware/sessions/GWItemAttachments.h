// Unit GWItemAttachments: the attachments of an item as the API reaches
// them: listed, deleted, and resolved into the form a client asks for (a
// path, a URL, a ticket URL, a cached photo, a write lock). Items of a
// virtual folder are reached through their member folder, files of a
// files-path folder through their disk reference.
#pragma once

#include <string>

namespace gs {

// The item's attachments (AttName empty: all) as result text; Extra goes to
// the index reader unchanged. Empty on failure (LastError 5 without an
// item, 4 otherwise).
std::string GetItemAttachmentList(const std::string& GroupSessionID, const std::string& ItemID,
                                  const std::string& AttName, const std::string& Extra);
// Deletes the named attachments (";"-joined; empty: all). Needs Modify on
// the folder or an item of the session's owner (LastError 3).
bool DeleteItemAttachment(const std::string& GroupSessionID, const std::string& ItemID, const std::string& AttNames);
// Serves one attachment request under the session's lock.
std::string GetAttachment(const std::string& GroupSessionID, const std::string& ItemID, const std::string& AttName,
                          const std::string& Request);

}  // namespace gs
