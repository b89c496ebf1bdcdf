// The XML DOM service: a parsed document and non-owning node handles into it.
// Parsing never reaches the network or loads external entities. Nodes are
// valid while their XmlDocument lives. Failures throw kestrune::Error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace kestrune {

class XmlNode {
 public:
  explicit XmlNode(_xmlNode* node) : node_(node) {}

  // "#text", "#comment", ... for non-element nodes, as the DOM names them.
  std::string Name() const;
  std::string LocalName() const;
  std::string NamespaceUri() const;
  bool IsElement() const;
  // The node's text content (for a text node, its value).
  std::string Text() const;
  std::optional<std::string> Attribute(const std::string& name) const;
  std::vector<XmlNode> Children() const;
  bool HasChildren() const;

 private:
  _xmlNode* node_;
};

class XmlDocument {
 public:
  static XmlDocument LoadFile(const std::string& path);
  static XmlDocument LoadString(const std::string& text);

  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  // Throws when the document has no document element.
  XmlNode Root() const;
  // Nodes matching a namespace-aware XPath expression in which `prefix`
  // stands for `namespace_uri`.
  std::vector<XmlNode> Select(const std::string& xpath, const std::string& prefix,
                              const std::string& namespace_uri) const;

 private:
  explicit XmlDocument(_xmlDoc* doc);
  struct Deleter {
    void operator()(_xmlDoc* doc) const;
  };
  std::unique_ptr<_xmlDoc, Deleter> doc_;
};

}  // namespace kestrune
