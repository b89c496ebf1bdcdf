/*
 * Implements XmlDocument and XmlNode on libxml2. Each load first silences libxml2's error output
 * and registers a Windows-1252 decoder once. It then parses from memory with network access off
 * and turns a null result into an Error that carries libxml2's last error message. An XmlNode is a
 * raw pointer into the tree the document owns, so its getters read node fields directly and free
 * any string libxml2 allocates for them. Select makes a new XPath context on each call, registers
 * at most one prefix, and copies the matched nodes into handles before freeing the result.
 */
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace kestrune {

namespace {

// NOERROR and NOWARNING keep the parser from printing reports; a failed parse is still signalled
// by a null document.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2 strings are UTF-8 bytes typed as unsigned char. A null pointer becomes "", so a missing
// name or namespace href reads as empty.
std::string ToString(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// For strings libxml2 allocates for the caller (xmlNodeGetContent, xmlGetProp): copies the string,
// then frees the original. A null pointer gives "".
std::string OwnedString(xmlChar* s) {
  std::string out = ToString(s);
  xmlFree(s);
  return out;
}

// Windows-1252 as a decoder of its own (names are matched upper-cased): the
// Windows build's libxml2 has no iconv, and a host configuration written on
// Windows may declare it. Every byte is one character of at most three UTF-8
// bytes. Registered handlers come before iconv, so both builds decode alike.
int DecodeWindows1252(unsigned char* out, int* out_len, const unsigned char* in, int* in_len) {
  // Decodes one input byte at a time and stops before a byte whose UTF-8 form would not fit. The
  // caller learns how much was used through *in_len and *out_len. Example: with *out_len 5 and two
  // bytes that each need 3 UTF-8 bytes, the first is written (3 bytes), the second would need 6 >
  // 5, so *in_len = 1 and *out_len = 3.
  int read = 0, written = 0;
  while (read < *in_len) {
    std::string utf8 = text::Windows1252ToUtf8(
        std::string_view(reinterpret_cast<const char*>(in + read), 1));
    if (written + static_cast<int>(utf8.size()) > *out_len) break;
    for (char c : utf8) out[written++] = static_cast<unsigned char>(c);
    ++read;
  }
  *in_len = read;
  *out_len = written;
  return written;
}

void RegisterWindows1252() {
  // A function-local static is initialised once, even with concurrent callers, so the two names
  // are never registered twice.
  static const bool registered = [] {
    // Creating a handler also registers it, for the life of the process.
    for (const char* name : {"WINDOWS-1252", "CP1252"}) {
      // Only a decoder is given (the output function is null), so the handler reads this encoding
      // but cannot write it.
      xmlNewCharEncodingHandler(name, DecodeWindows1252, nullptr);
    }
    return true;
  }();
  (void)registered;
}

// libxml2 reports some errors (encodings, I/O) through its generic handler
// whatever the parse options say; the caller's exception carries the reason.
void Silent(void*, const char*, ...) {}

void SilenceLibxml() {
  RegisterWindows1252();
  // Installed on every load, because LoadFile and LoadString both call this before parsing.
  xmlSetGenericErrorFunc(nullptr, Silent);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// Reads the error recorded since the loader's xmlResetLastError. Trailing newlines and spaces are
// stripped so the message fits inside a sentence. The fallback is used when nothing was recorded.
std::string LastParseError(const char* fallback) {
  const xmlError* err = xmlGetLastError();
  if (err == nullptr || err->message == nullptr) return fallback;
  std::string msg = err->message;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

}  // namespace

// Node kinds without an element name get the DOM's fixed names. Prefixed elements read as
// "prefix:local"; every other node returns its raw name.
std::string XmlNode::Name() const {
  switch (node_->type) {
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_COMMENT_NODE:
      return "#comment";
    case XML_DOCUMENT_NODE:
      return "#document";
    default:
      break;
  }
  std::string local = ToString(node_->name);
  // Only an element with a prefixed namespace gets "prefix:". An element in a default namespace
  // returns its bare local name.
  if (node_->type == XML_ELEMENT_NODE && node_->ns && node_->ns->prefix) {
    return ToString(node_->ns->prefix) + ":" + local;
  }
  return local;
}

std::string XmlNode::LocalName() const {
  // For non-elements this is the same as Name, e.g. "#text" or "#comment".
  return node_->type == XML_ELEMENT_NODE ? ToString(node_->name) : Name();
}

std::string XmlNode::NamespaceUri() const {
  // A node with no namespace gives an empty string.
  return node_->ns ? ToString(node_->ns->href) : std::string();
}

bool XmlNode::IsElement() const { return node_->type == XML_ELEMENT_NODE; }

// For an element, this is all the text of its descendants joined together.
std::string XmlNode::Text() const { return OwnedString(xmlNodeGetContent(node_)); }

std::optional<std::string> XmlNode::Attribute(const std::string& name) const {
  // Non-elements never report attributes.
  if (node_->type != XML_ELEMENT_NODE) return std::nullopt;
  xmlChar* value = xmlGetProp(node_, reinterpret_cast<const xmlChar*>(name.c_str()));
  if (value == nullptr) return std::nullopt;
  return OwnedString(value);
}

std::vector<XmlNode> XmlNode::Children() const {
  std::vector<XmlNode> out;
  // Returns every kind of child node, including text and comments; callers filter with IsElement.
  for (xmlNode* c = node_->children; c != nullptr; c = c->next) out.emplace_back(c);
  return out;
}

bool XmlNode::HasChildren() const { return node_->children != nullptr; }

XmlDocument::XmlDocument(_xmlDoc* doc) : doc_(doc) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

// xmlFreeDoc frees the whole tree, so every XmlNode taken from the document dangles afterwards.
void XmlDocument::Deleter::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

XmlDocument XmlDocument::LoadFile(const std::string& path) {
  // Reading the file first means a missing or unreadable file raises the files layer's error, not
  // a parser message.
  std::string contents = files::ReadWholeFile(path);  // a clear error for a missing file
  SilenceLibxml();
  // Cleared so LastParseError cannot report the failure of an earlier parse.
  xmlResetLastError();
  xmlDoc* doc = xmlReadMemory(contents.data(), static_cast<int>(contents.size()), path.c_str(),
                              nullptr, kParseOptions);
  if (doc == nullptr) {
    throw Error("'" + path + "' is not a well-formed XML document: " +
                LastParseError("cannot be parsed"));
  }
  return XmlDocument(doc);
}

XmlDocument XmlDocument::LoadString(const std::string& text) {
  SilenceLibxml();
  xmlResetLastError();
  // "noname.xml" only names the in-memory text inside libxml2; the error thrown here does not use
  // it.
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "noname.xml", nullptr,
                              kParseOptions);
  if (doc == nullptr) throw Error("Not an XML document: " + LastParseError("cannot be parsed"));
  return XmlDocument(doc);
}

XmlNode XmlDocument::Root() const {
  xmlNode* root = xmlDocGetRootElement(doc_.get());
  if (root == nullptr) throw Error("The XML document has no document element");
  return XmlNode(root);
}

std::vector<XmlNode> XmlDocument::Select(const std::string& xpath, const std::string& prefix,
                                         const std::string& namespace_uri) const {
  // The unique_ptr frees the context on every path out of this function, including the throws
  // below.
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(
      xmlXPathNewContext(doc_.get()), xmlXPathFreeContext);
  if (!ctx) throw Error("Cannot create an XPath context");
  // With an empty prefix nothing is registered, so the expression can name only elements in no
  // namespace.
  if (!prefix.empty() &&
      xmlXPathRegisterNs(ctx.get(), reinterpret_cast<const xmlChar*>(prefix.c_str()),
                         reinterpret_cast<const xmlChar*>(namespace_uri.c_str())) != 0) {
    throw Error("Cannot register the XML namespace prefix " + prefix);
  }
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx.get()),
      xmlXPathFreeObject);
  // A null result means evaluation failed, for instance on bad syntax or an unregistered prefix.
  if (!result) throw Error("Invalid XPath expression " + xpath);
  std::vector<XmlNode> out;
  // Results that are not node sets (number, string, boolean) give an empty vector, as does an
  // empty set whose nodesetval is null.
  if (result->type == XPATH_NODESET && result->nodesetval != nullptr) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      // These pointers lead into the document's tree, not into the result. Freeing the result
      // releases only the set, so the handles stay valid while the document lives.
      out.emplace_back(result->nodesetval->nodeTab[i]);
    }
  }
  return out;
}

}  // namespace kestrune
