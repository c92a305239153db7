/*
 * Wraps a feed's HTML fragment in a body, lets libxml2 parse it, prunes the resulting tree in
 * place and writes the body's children back as text. Calls() hands out the table of library
 * functions and makes the one load attempt on first use. Both the table and the outcome of that
 * attempt live in gState, so InitializeFeedHTMLFilter has to run first; until then the filter
 * behaves as if the library were absent. FilterTree does the pruning and asks the small name and
 * URL tests what to remove.
 */
#include "imap/FeedHTMLFilter.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "Components/Lib/XMLUnit.h"
#include "platform/LibraryLoader.h"

namespace gs {

namespace {

// The pointer types come from libxml2's own headers, while the addresses come from Library, so
// they are valid only while it stays loaded.
struct TLibXmlCalls {
  TLoadedLibrary Library;
  decltype(&xmlInitParser) InitParser = nullptr;
  decltype(&htmlReadMemory) ReadMemory = nullptr;
  decltype(&xmlDocGetRootElement) RootElement = nullptr;
  decltype(&xmlFreeDoc) FreeDoc = nullptr;
  decltype(&xmlUnlinkNode) UnlinkNode = nullptr;
  decltype(&xmlAddPrevSibling) AddPrevSibling = nullptr;
  decltype(&xmlFreeNode) FreeNode = nullptr;
  decltype(&xmlRemoveProp) RemoveProp = nullptr;
  decltype(&xmlBufferCreate) BufferCreate = nullptr;
  decltype(&xmlBufferFree) BufferFree = nullptr;
  decltype(&xmlBufferContent) BufferContent = nullptr;
  decltype(&xmlBufferLength) BufferLength = nullptr;
  decltype(&htmlNodeDump) NodeDump = nullptr;
};

struct TFilterState {
  std::mutex Lock;
  // Set before the load is attempted, so a failed load is not repeated until the state is
  // finalised and initialised again.
  bool Tried = false;
  TLibXmlCalls Calls;
};

// Calls() reads this pointer before it can take the lock inside, so initialising and finalising
// must not overlap with filtering.
TFilterState* gState = nullptr;

// Stops at the first symbol that is missing. Calls() then unloads the library, so callers never
// get a partly filled table.
bool BindAll(TLibXmlCalls& c) {
  const TLoadedLibrary& l = c.Library;
  return l.Bind(c.InitParser, "xmlInitParser") && l.Bind(c.ReadMemory, "htmlReadMemory") &&
         l.Bind(c.RootElement, "xmlDocGetRootElement") && l.Bind(c.FreeDoc, "xmlFreeDoc") &&
         l.Bind(c.UnlinkNode, "xmlUnlinkNode") && l.Bind(c.AddPrevSibling, "xmlAddPrevSibling") &&
         l.Bind(c.FreeNode, "xmlFreeNode") &&
         l.Bind(c.RemoveProp, "xmlRemoveProp") && l.Bind(c.BufferCreate, "xmlBufferCreate") &&
         l.Bind(c.BufferFree, "xmlBufferFree") && l.Bind(c.BufferContent, "xmlBufferContent") &&
         l.Bind(c.BufferLength, "xmlBufferLength") && l.Bind(c.NodeDump, "htmlNodeDump");
}

// The calls once the library is loaded; nullptr without it.
const TLibXmlCalls* Calls() {
  if (!gState) return nullptr;
  std::lock_guard<std::mutex> guard(gState->Lock);
  TLibXmlCalls& c = gState->Calls;
  if (!gState->Tried) {
    gState->Tried = true;
    std::vector<std::string> names(std::begin(kLibXml2Names), std::end(kLibXml2Names));
    if (c.Library.Load(names) && BindAll(c)) {
      // The parser's global tables are set up once, before any thread parses.
      c.InitParser();
      c.Library.KeepLoaded();
    } else {
      // Also reached when the library opened but lacks a symbol; unloading makes the Loaded() test
      // below report failure for that case too.
      c.Library.Unload();
    }
  }
  // Callers use the table after the lock is released. That works because it is not written again
  // once Tried is set.
  return c.Library.Loaded() ? &c : nullptr;
}

// Only name is folded, so want must be given in lower case: "SCRIPT" matches "script", but
// "embedded" fails "embed" on length.
bool SameName(const xmlChar* name, std::string_view want) {
  if (!name) return false;
  std::string_view n(reinterpret_cast<const char*>(name));
  if (n.size() != want.size()) return false;
  for (size_t i = 0; i < n.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(n[i])) != want[i]) return false;
  return true;
}

bool IsDroppedElement(const xmlChar* name) {
  for (std::string_view tag : {"script", "style", "iframe", "object", "embed"})
    if (SameName(name, tag)) return true;
  return false;
}

// Void in HTML, yet the parser hangs what follows such an element below it
// until its parent ends.
bool IsVoidDroppedElement(const xmlChar* name) { return SameName(name, "embed"); }

bool IsURLAttribute(const xmlChar* name) {
  for (std::string_view attr : {"href", "src", "action", "formaction", "background", "cite", "longdesc", "poster",
                                "data", "codebase", "srcset", "xlink:href", "lowsrc", "dynsrc", "usemap"})
    if (SameName(name, attr)) return true;
  return false;
}

// Browsers skip blanks and control bytes inside a scheme, so they go before
// the scheme is read. A value without a scheme is a relative URL and stays.
bool AllowedURLValue(const xmlChar* value) {
  if (!value) return true;
  std::string scheme;
  for (const xmlChar* p = value; *p; ++p) {
    const unsigned char ch = *p;
    // Drops bytes up to and including the blank, so "java", a line feed and "script:x" are read as
    // "javascript" and refused.
    if (ch <= ' ') continue;
    if (ch == ':') {
      return scheme == "http" || scheme == "https";
    }
    // A colon after one of these belongs to a path, query or fragment, so "/a:b" counts as
    // relative.
    if (ch == '/' || ch == '?' || ch == '#') return true;
    scheme += static_cast<char>(std::tolower(ch));
  }
  return true;
}

void FilterAttributes(const TLibXmlCalls& c, xmlNodePtr node) {
  xmlAttrPtr attr = node->properties;
  while (attr) {
    // Read now because RemoveProp frees the attribute.
    xmlAttrPtr next = attr->next;
    bool drop = false;
    const char* name = reinterpret_cast<const char*>(attr->name);
    // The second character is looked at only when the first one matched, so an empty name ends at
    // its terminator.
    if (name && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N')) drop = true;
    if (!drop && IsURLAttribute(attr->name)) {
      // libxml2 keeps an attribute's value as a list of child nodes; joining them lets a scheme
      // split over several be read whole.
      const xmlNode* text = attr->children;
      std::string value;
      for (; text; text = text->next)
        if (text->content) value += reinterpret_cast<const char*>(text->content);
      drop = !AllowedURLValue(reinterpret_cast<const xmlChar*>(value.c_str()));
    }
    if (drop) c.RemoveProp(attr);
    attr = next;
  }
}

// Walks the tree without recursion (the parser bounds its depth, but a
// deep tree must not decide the stack we need).
void FilterTree(const TLibXmlCalls& c, xmlNodePtr top) {
  xmlNodePtr node = top->children;
  while (node) {
    xmlNodePtr next = nullptr;
    if (node->type == XML_ELEMENT_NODE && IsDroppedElement(node->name)) {
      // What the parser put below a void element follows it in the text: it
      // takes the element's place and is walked like the rest.
      xmlNodePtr moved = nullptr;
      // Children are placed before the element one at a time, which keeps their order: an embed
      // holding a and b becomes a, b, embed.
      while (IsVoidDroppedElement(node->name) && node->children) {
        xmlNodePtr child = node->children;
        c.UnlinkNode(child);
        // A text node may be merged into the text before; that one comes back.
        xmlNodePtr placed = c.AddPrevSibling(node, child);
        // A child that could not be placed has already left the tree, so freeing the document
        // would not reach it.
        if (!placed) c.FreeNode(child);
        // The walk resumes at the first node placed, so the moved ones are filtered as well.
        if (!moved) moved = placed;
      }
      next = moved ? moved : node->next;
      // Taken before unlinking, which clears the node's links. Freeing the node then takes any
      // children still below it along.
      xmlNodePtr parent = node->parent;
      c.UnlinkNode(node);
      c.FreeNode(node);
      // Climb when this was the last child.
      while (!next && parent && parent != top) {
        next = parent->next;
        parent = parent->parent;
      }
      node = next;
      continue;
    }
    if (node->type == XML_ELEMENT_NODE) FilterAttributes(c, node);
    if (node->children && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    next = node->next;
    xmlNodePtr parent = node->parent;
    // Climbs to the nearest ancestor with a following sibling. Stopping at top keeps the walk
    // inside the body and ends it there.
    while (!next && parent && parent != top) {
      next = parent->next;
      parent = parent->parent;
    }
    node = next;
  }
}

// Looks at the root and its direct children only; a null root or a missing body gives nullptr,
// which the filter turns into empty text.
xmlNodePtr FindBody(xmlNodePtr root) {
  if (!root) return nullptr;
  if (SameName(root->name, "body")) return root;
  for (xmlNodePtr child = root->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE && SameName(child->name, "body")) return child;
  return nullptr;
}

}  // namespace

std::string FilterFeedHTML(const std::string& HTML) {
  if (HTML.empty()) return HTML;
  const TLibXmlCalls* c = Calls();
  if (!c) return XMLEncodeText(HTML, xetXML, true);
  if (HTML.size() > static_cast<size_t>(INT32_MAX)) return "";
  const std::string wrapped = "<html><body>" + HTML + "</body></html>";
  // Recovery accepts broken markup, NONET forbids network access, and the encoding is stated
  // rather than left to detection.
  htmlDocPtr doc = c->ReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8",
                                 HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                     HTML_PARSE_NODEFDTD);
  if (!doc) return "";
  // The document owns the nodes, so body stays usable until this guard frees it on return.
  std::unique_ptr<xmlDoc, decltype(c->FreeDoc)> guard(doc, c->FreeDoc);
  xmlNodePtr body = FindBody(c->RootElement(doc));
  if (!body) return "";
  FilterTree(*c, body);
  std::unique_ptr<xmlBuffer, decltype(c->BufferFree)> buffer(c->BufferCreate(), c->BufferFree);
  if (!buffer) return "";
  // Dumping the children rather than the body keeps the wrapper tags added above out of the
  // result.
  for (xmlNodePtr child = body->children; child; child = child->next) c->NodeDump(buffer.get(), doc, child);
  return std::string(reinterpret_cast<const char*>(c->BufferContent(buffer.get())),
                     static_cast<size_t>(c->BufferLength(buffer.get())));
}

bool FeedHTMLLibraryLoaded() { return Calls() != nullptr; }

// A repeated call keeps the existing state and its loaded library.
void InitializeFeedHTMLFilter() {
  if (!gState) gState = new TFilterState();
}

// Clearing the pointer sends later calls down the path without a library and lets a new
// initialisation start afresh.
void FinalizeFeedHTMLFilter() {
  delete gState;
  gState = nullptr;
}

}  // namespace gs
