// The texts that stand in a message in place of its attachments: download
// link templates (plain and HTML) with their section tags and placeholders,
// the built-in default header, and "parcellink.dat", which names the default
// template files.
//
// Template markup:
//   <parcellink:template>...</parcellink:template>  one line per attachment
//   <parcellink:zip count="N">...</parcellink:zip>   the ZIP line, shown for
//       N attachments or more (no count: always) when a ZIP link was made
//   <parcellink:expire>...</parcellink:expire>      kept when links expire
//   <parcellink:noexpire>...</parcellink:noexpire>  kept when they do not
//   %file% %size% %index% %count% %url% %expire% %expiredate%
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gs {

inline constexpr const char* kParcelLinkFile = "parcellink.dat";
inline constexpr const char* kTemplateTag = "parcellink:template";
inline constexpr const char* kZipTag = "parcellink:zip";
inline constexpr const char* kExpireTag = "parcellink:expire";
inline constexpr const char* kNoExpireTag = "parcellink:noexpire";
inline constexpr const char* kZipCountAttribute = "count";

// The default template texts of "parcellink.dat": its first two lines that
// are not only a comment ("// " and "#" comments stripped); an empty line
// counts.
struct TParcelLinkTexts {
  std::string Header;
  std::string Footer;
};
TParcelLinkTexts ParseParcelLinkFile(const std::string& Text);

// Keep: every "<Tag>" ... "</Tag>" pair loses its two tags; otherwise the
// pairs go with everything between them. An opening tag without a closing
// one stays.
std::string ApplyTemplateSection(const std::string& Text, const std::string& Tag, bool Keep);

// Every placeholder of Fields ("%file%", letter case as given) replaced in
// one pass over Text, so a value that holds a placeholder is not read again.
using TTemplateFields = std::vector<std::pair<std::string, std::string>>;
std::string ReplaceTemplateField(const std::string& Text, const TTemplateFields& Fields);

// The built-in header, plain or HTML.
std::string DefaultParcelLinkHeader(bool HTML);
// A footer that has no template is one blank.
inline constexpr const char* kDefaultParcelLinkFooter = " ";

// One attachment line's values.
struct TParcelLinkLine {
  std::string Name;
  int64_t Size = 0;
  std::string URL;
};

// What a text is built from. Zip is asked for the ZIP line's name, link and
// total size when a template shows one; False: no ZIP line.
struct TParcelLinkTextInput {
  std::vector<TParcelLinkLine> Lines;
  int32_t Expiration = 0;  // days; 0: links do not expire
  std::string ExpireDate;  // the date shown for "%expiredate%" when they do
  std::function<bool(std::string& Name, std::string& URL, int64_t& Total)> Zip;
};

// The text of a template for these attachments. In HTML every value is
// escaped, the links too (they stand in attributes). A link that is not
// http or https is left out.
std::string RenderParcelLinkText(const std::string& Template, bool HTML, const TParcelLinkTextInput& Input);

// The link as it may stand in a text: http or https only, else "".
std::string SafeLinkURL(const std::string& URL);

}  // namespace gs
