/*
 * Maps code page numbers to charset names by scanning a fixed table, and tells single-byte ASCII
 * pages apart by a list of exceptions. The second test ends in the first lookup, so a new row for
 * a multi-byte or EBCDIC page must also be added to the switch, or it passes as single-byte.
 */
#include "platform/CodePageCharsets.h"

namespace gs {

namespace {

struct TCodePageRow {
  uint32_t CodePage;
  const char* Name;
};

// Names iconv knows (directly or through the foundation's alias table).
constexpr TCodePageRow kCodePageRows[] = {
    {37, "IBM037"},           {437, "IBM437"},         {500, "IBM500"},         {708, "ASMO-708"},
    {737, "ibm737"},          {775, "ibm775"},         {850, "ibm850"},         {852, "ibm852"},
    {855, "IBM855"},          {857, "ibm857"},         {858, "IBM00858"},       {860, "IBM860"},
    {861, "ibm861"},          {862, "DOS-862"},        {863, "IBM863"},         {864, "IBM864"},
    {865, "IBM865"},          {866, "cp866"},          {869, "ibm869"},         {870, "IBM870"},
    {874, "windows-874"},     {875, "cp875"},          {932, "shift_jis"},      {936, "gb2312"},
    {949, "ks_c_5601-1987"},  {950, "big5"},           {1026, "IBM1026"},       {1047, "IBM01047"},
    {1200, "utf-16"},         {1201, "unicodeFFFE"},   {1250, "windows-1250"},  {1251, "windows-1251"},
    {1252, "Windows-1252"},   {1253, "windows-1253"},  {1254, "windows-1254"},  {1255, "windows-1255"},
    {1256, "windows-1256"},   {1257, "windows-1257"},  {1258, "windows-1258"},  {1361, "Johab"},
    {10000, "macintosh"},     {10007, "x-mac-cyrillic"}, {12000, "utf-32"},     {12001, "utf-32BE"},
    {20127, "us-ascii"},      {20866, "koi8-r"},       {20932, "EUC-JP"},       {21866, "koi8-u"},
    {28591, "iso-8859-1"},    {28592, "iso-8859-2"},   {28593, "iso-8859-3"},   {28594, "iso-8859-4"},
    {28595, "iso-8859-5"},    {28596, "iso-8859-6"},   {28597, "iso-8859-7"},   {28598, "iso-8859-8"},
    {28599, "iso-8859-9"},    {28603, "iso-8859-13"},  {28605, "iso-8859-15"},  {38598, "iso-8859-8-i"},
    {50220, "iso-2022-jp"},   {50221, "csISO2022JP"},  {50222, "iso-2022-jp"},  {50225, "iso-2022-kr"},
    {51932, "euc-jp"},        {51936, "EUC-CN"},       {51949, "euc-kr"},       {52936, "hz-gb-2312"},
    {54936, "GB18030"},       {65000, "utf-7"},        {65001, "utf-8"},
};

}  // namespace

// Names come back in the table's own spelling and case. The mapping does not reverse: 50220 and
// 50222 both give iso-2022-jp.
std::string CodePageToCharsetName(uint32_t codePage) {
  for (const TCodePageRow& row : kCodePageRows)
    if (row.CodePage == codePage) return row.Name;
  return std::string();
}

bool IsAsciiSingleByteCodePage(uint32_t codePage) {
  // Every page listed here has a table row, so without its case it would reach the default and
  // return true.
  switch (codePage) {
    // EBCDIC
    case 37: case 500: case 870: case 875: case 1026: case 1047:
    // several bytes a character, or stateful
    case 932: case 936: case 949: case 950: case 1361: case 1200: case 1201: case 12000: case 12001:
    case 20932: case 50220: case 50221: case 50222: case 50225: case 51932: case 51936: case 51949:
    // 65001 keeps ASCII bytes as they are, but its other characters take two to four bytes, which
    // cannot be converted one by one.
    case 52936: case 54936: case 65000: case 65001:
      return false;
    // A page without a row is refused too: 1252 has a name and gives true, 0 has none and gives
    // false.
    default:
      return !CodePageToCharsetName(codePage).empty();
  }
}

}  // namespace gs
