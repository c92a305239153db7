// The content filter's rule files (unit ContentFilterUnit): the XML format
// that keeps rule sets ("content-system.xml" and "content.xml" in the
// configuration folder, and the files other components name), read through
// the shared XML reader and written through a temporary name and a rename.
#pragma once

#include <string>

#include "security/ContentFilterUnitTypes.h"

namespace gs {

class TXMLObject;

inline constexpr const char* kContentSystemFileName = "content-system.xml";
inline constexpr const char* kContentFileName = "content.xml";

// Loads FileName, after "content-system.xml" of the configuration folder when
// WithSystem. True when the last file that had content gave at least one
// filter: a missing or empty user file keeps the system file's result, a user
// file with content but no filters gives False and the system filters stay.
bool LoadContentFiltersFile(const std::string& FileName, TContentFilters& Filters, bool WithSystem);

// Reads the filters under the top-level "CONTENTFILTER" element of Document
// (emptying Filters first unless Append). True when at least one was read.
bool ParseContentFiltersXML(const TXMLObject& Document, TContentFilters& Filters, bool Append);

// The rule set as a rule file's text, and written to FileName through a
// temporary name and a rename (a failed save keeps the old file). True when
// written.
std::string ContentFiltersXML(const TContentFilters& Filters);
bool SaveContentFiltersFile(const std::string& FileName, const TContentFilters& Filters);

void ClearContentFilters(TContentFilters& Filters);

// ---- what a load found in each file ----------------------------------------------

// For the holder's reload, which must tell a missing file from one it cannot
// use.
struct TRuleFileRead {
  bool Exists = false;      // the file is there
  bool HasContent = false;  // read whole and accepted by the XML reader
  bool IsRuleFile = false;  // with its "CONTENTFILTER" element
  bool Result = false;      // at least one filter read
};

struct TRuleSetLoad {
  TRuleFileRead System;
  TRuleFileRead User;
  bool Result = false;  // as LoadContentFiltersFile gives it
};

// LoadContentFiltersFile with what it found in each file.
TRuleSetLoad LoadContentFilterFiles(const std::string& FileName, TContentFilters& Filters, bool WithSystem);

// A rule file's path in the configuration folder.
std::string ContentFiltersConfigFile(const std::string& name);

}  // namespace gs
