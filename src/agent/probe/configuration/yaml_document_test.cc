/*
 * Tests ReadYamlDocument. Text with no document gives a null root, and nodes keep document order
 * and their 1-based lines. A root's weight counts each node once and each alias again in full.
 * Only the first document is parsed, and each refused input yields one fixed message.
 */
#include "agent/probe/configuration/yaml_document.h"

#include <string>

#include <gtest/gtest.h>

namespace moonquill::agent::probe::configuration {
namespace {

using Kind = YamlNode::Kind;

TEST(YamlDocumentTest, NoDocumentIsNoNode) {
  // Empty text, a lone comment and blank lines all succeed with no node rather than failing.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    auto doc = ReadYamlDocument(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().message();
    EXPECT_EQ(*doc, nullptr) << text;
  }
}

// A mapping's children alternate key and value, so index 1 is b's value, 3 is a's sequence and 5
// is c's empty value; the sequence's line is that of its first item.
TEST(YamlDocumentTest, ReadsTreeInDocumentOrder) {
  auto doc = ReadYamlDocument("b: 1\na:\n  - x\n  - 'y'\nc:\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const YamlNode& root = **doc;
  ASSERT_EQ(root.kind, Kind::kMapping);
  ASSERT_EQ(root.children.size(), 6u);
  EXPECT_EQ(root.children[0]->value, "b");
  EXPECT_EQ(root.children[1]->value, "1");
  EXPECT_TRUE(root.children[1]->IsPlainScalar());
  const YamlNode& list = *root.children[3];
  ASSERT_EQ(list.kind, Kind::kSequence);
  EXPECT_EQ(list.line, 3);
  ASSERT_EQ(list.children.size(), 2u);
  EXPECT_EQ(list.children[1]->value, "y");
  EXPECT_FALSE(list.children[1]->IsPlainScalar());
  EXPECT_EQ(root.children[5]->kind, Kind::kNull);
  // Nine values: the root, its six children, and the sequence's two items.
  EXPECT_EQ(root.weight, 9u);
}

TEST(YamlDocumentTest, AliasSharesItsNodeAndCountsExpanded) {
  auto doc = ReadYamlDocument("a: &x [1, 2, 3]\nb: *x\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const YamlNode& root = **doc;
  EXPECT_EQ(root.children[1].get(), root.children[3].get());
  // Root 1, keys a and b 2, the sequence with its three items 4, and the alias b counted again as
  // the same 4.
  EXPECT_EQ(root.weight, 1u + 2u + 4u + 4u);
}

TEST(YamlDocumentTest, ReadsOnlyTheFirstDocument) {
  // The second document is an unclosed "[", so the read succeeds only because parsing stops after
  // the first.
  auto doc = ReadYamlDocument("--- 1\n--- [\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ((*doc)->value, "1");
}

std::string ManyItems() {
  std::string text;
  for (int i = 0; i < 100001; ++i) text += "- a\n";
  return text;
}

TEST(YamlDocumentTest, Refusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev;
    for (int i = 0; i < 9; ++i) bomb += ", *" + prev;
    bomb += "]\n";
  }
  const Case cases[] = {
      {"syntax", "a: b: c\n", "yaml: line 1: illegal map value"},
      {"unknown anchor", "a: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
      {"alias inside its own node", "a: &x [1, *x]\n", "yaml: line 1: anchor is used inside the node it names"},
      {"alias bomb", bomb,
       "yaml: line 5: document holds more than 100000 values once aliases are expanded"},
      {"deep nesting", std::string(5000, '['), "yaml: line 1: document nests too deeply"},
      {"many values", ManyItems(),
       "yaml: line 100000: document holds more than 100000 values once aliases are expanded"},
      {"too large", std::string(kMaxYamlBytes + 1, '#'),
       "yaml: document of 1048577 bytes is larger than the limit of 1048576 bytes"},
  };
  for (const Case& c : cases) {
    auto doc = ReadYamlDocument(c.text);
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_EQ(doc.error().message(), c.error) << c.name;
  }
}

TEST(YamlDocumentTest, AcceptsTheLargestDocument) {
  // Five bytes of mapping plus a comment tail makes exactly kMaxYamlBytes, which is accepted; one
  // byte more is refused above.
  std::string text = "a: x\n" + std::string(kMaxYamlBytes - 5, '#');
  ASSERT_EQ(text.size(), kMaxYamlBytes);
  auto doc = ReadYamlDocument(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
}

}  // namespace
}  // namespace moonquill::agent::probe::configuration
