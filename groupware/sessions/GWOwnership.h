// Unit GWOwnership: whether a result row is the session owner's own (an
// owner may change his own items where the folder's rights alone would not
// let him) or granted by the ticket the group session was opened with, and
// the masking of rows others marked private or confidential: such a row
// keeps only the columns that place it in time, so it shows as busy.
#pragma once

#include <cstdint>
#include <string>

#include "groupware/records/GroupwareAPI.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

class TAnsiStringList;

// The columns a masked row keeps; all others are emptied.
inline constexpr const char* kBusyColumns[] = {
    "evn_id",       "evnrcr_id",    "evngrp_id",  "evnclass",   "evnsharetype", "evntimeformat",
    "evnstartdate", "evnstarttime", "evnenddate", "evnendtime", "evnfolder",    "evn_editcounter",
};

// Field Position (from 0) of a row as it stands, still URL-encoded; empty
// past the last field.
std::string ResultFieldAt(const std::string& Row, int32_t Position);
// The column prefix of the group session's items: "EVN" for event folders,
// "ITM" for contacts and lists.
std::string ItemColumnPrefix(const TGWSessionObject& Session, size_t GroupIndex);
// True when the row is the owner's (its owner id is the session's) or lies
// in the owner's primary group (the first group session's); never for an
// anonymous session.
bool IsOwnItemRow(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Row,
                  const THeaderIndexList& Header);
// True when the group session's ticket names the row's item.
bool IsTicketItemRow(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Row,
                     const THeaderIndexList& Header);
// The row with every column outside kBusyColumns emptied.
std::string BuildBusyRow(const std::string& Row, const THeaderIndexList& Header);
// Whether a row of others must be masked: its share type is private or
// confidential, and it is neither the owner's nor granted by a ticket.
bool IsMaskedRow(const TGWSessionObject& Session, size_t GroupIndex, const std::string& Row,
                 const THeaderIndexList& Header);
// Masks, in place, the rows IsMaskedRow names; nothing for a group session
// with Admin rights. Lines holds the header line and the rows.
void MaskPrivateRows(const TGWSessionObject& Session, size_t GroupIndex, TAnsiStringList& Lines);

}  // namespace gs
