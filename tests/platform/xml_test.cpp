/*
 * Checks the XML wrapper that service replies go through. It loads a document from a string and
 * selects nodes by XPath, matching namespaces through a prefix the caller registers. It walks
 * child nodes, including comments and text, and reads optional attributes. It decodes a document
 * declared as Windows-1252 into UTF-8, throws Error on input that is not XML, and leaves external
 * entities unread.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace kestrune {
namespace {

TEST(Xml, NamespaceAwareSelectionWithARegisteredPrefix) {
  XmlDocument doc = XmlDocument::LoadString(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Contents><Key>A/1</Key></Contents><Contents><Key>A/2</Key></Contents>"
      "<Other><Key>not-this</Key></Other></ListBucketResult>");
  std::string uri = doc.Root().NamespaceUri();
  EXPECT_EQ(uri, "http://s3.amazonaws.com/doc/2006-03-01/");
  // In XPath a default namespace has no prefix, so the caller binds "aws" to the root's URI. Only
  // the two Key elements under Contents match; the one under Other does not.
  std::vector<XmlNode> keys = doc.Select("//aws:Contents/aws:Key", "aws", uri);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Text(), "A/1");
  EXPECT_EQ(keys[1].Text(), "A/2");
  EXPECT_TRUE(doc.Select("//Contents/Key", "aws", uri).empty());  // no namespace, no match
}

TEST(Xml, NodesAttributesAndChildren) {
  XmlDocument doc = XmlDocument::LoadString("<r><!--c--><a key=\"k\">t</a></r>");
  std::vector<XmlNode> children = doc.Root().Children();
  ASSERT_EQ(children.size(), 2u);
  // Comments count as children, named "#comment", and Attribute gives an empty optional on a node
  // that has no attributes.
  EXPECT_EQ(children[0].Name(), "#comment");
  EXPECT_FALSE(children[0].Attribute("key"));
  EXPECT_EQ(children[1].Name(), "a");
  EXPECT_EQ(children[1].Attribute("key"), "k");
  EXPECT_FALSE(children[1].Attribute("value"));
  EXPECT_EQ(children[1].Children()[0].Name(), "#text");
}

// A host configuration saved on Windows: every libxml2 build (with or
// without iconv) reads it, also where one character spans the decoder's
// buffer boundaries.
TEST(Xml, ReadsADocumentDeclaredAsWindows1252) {
  // 10000 bytes push the input past the decoder's buffer, so one character can fall across a
  // boundary. The expected string shows the last two bytes as the euro sign and Y with diaeresis.
  std::string value(10000, '\xF1');
  value += "\x80\x9F";
  XmlDocument doc = XmlDocument::LoadString(
      "<?xml version=\"1.0\" encoding=\"Windows-1252\"?><c><a value=\"" + value + "\"/></c>");
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "ñ";
  expected += "€Ÿ";
  EXPECT_EQ(doc.Root().Children()[0].Attribute("value"), expected);
}

TEST(Xml, RejectsWhatIsNotXmlAndNeverLoadsExternalEntities) {
  EXPECT_THROW(XmlDocument::LoadString("not xml"), Error);
  EXPECT_THROW(XmlDocument::LoadString(""), Error);
  XmlDocument doc = XmlDocument::LoadString(
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>");
  // The check needs only that nothing from the named file shows up in the root's text.
  EXPECT_EQ(doc.Root().Text().find("root:"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
