// Unit GWTagsAPI: the calls over a group's tags: list or count them (a
// folder session lists the tags its items carry), create or rename one, and
// replace the tags of one item (its links and its category text).
#pragma once

#include <cstdint>
#include <string>

#include "groupware/records/CalendarDB.h"
#include "groupware/records/GroupwareAPI.h"

namespace gs {

// Kinds of a tag query.
inline constexpr int32_t kTagQueryList = 0;
inline constexpr int32_t kTagQueryDetail = 1;
inline constexpr int32_t kTagQueryCount = 2;

// The statement of a tag query of the group session at GroupIndex; Filter
// is a condition on the tag columns (folder form: on the items), Extra the
// list options. Empty when the condition was refused.
std::string TagQueryStatement(TGWSessionObject& Session, int32_t GroupIndex, const std::string& Filter,
                              const std::string& Extra, bool WholeGroup, int32_t Kind, TResultAttributes& Attributes);
std::string QueryTags(const std::string& GroupSessionID, const std::string& Filter, const std::string& Extra,
                      bool WholeGroup, int32_t Kind);
std::string GetTagList(const std::string& GroupSessionID, const std::string& Filter, const std::string& Extra,
                       bool WholeGroup);
// Needs Write on the group. The tag's id; empty on failure.
std::string SaveTag(const std::string& GroupSessionID, const std::string& NewName, const std::string& OldName,
                    const std::string& Params);
// Needs Modify on the group session or the item's ownership, and the item
// in that group. True only when every step succeeded; otherwise nothing is
// changed.
bool SetItemTags(const std::string& GroupSessionID, const std::string& ItemID, const std::string& Tags,
                 const std::string& Options);

}  // namespace gs
