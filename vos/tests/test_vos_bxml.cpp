// The XML item reader and its built-in tables.
#include "vos_bxml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the XML item reader over short texts and compares the whole sequence of items it yields, so
// that kind, code and text are checked together. read_all calls one of the two reader functions
// until it stops returning 1, and copies each result into an Item that owns its text. The equality
// and stream operators let gtest compare vectors of items and print both lists when they differ.
// The remaining tests look names up in the built-in tables and match the messages written to
// standard output.
struct Item {
  int32_t kind, code;
  std::string text;
  bool operator==(const Item& o) const { return kind == o.kind && code == o.code && text == o.text; }
};

std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << "{" << i.kind << "," << i.code << ",\"" << i.text << "\"}";
}

// The reader moves p and left forward itself, so each call continues where the last one stopped.
// On return, last holds the result that ended the loop: 0 at the end of the text, -1 for a refused
// character.
std::vector<Item> read_all(const std::string& xml, bool header, int32_t* last = nullptr) {
  const char* p = xml.c_str();
  uint32_t left = static_cast<uint32_t>(xml.size());
  vos_parser_bxml_item_t item;
  vos_parser_bxml_init(&item);
  std::vector<Item> out;
  int32_t rc;
  while ((rc = header ? vos_parser_bxml_parse(&p, &left, &item)
                      : vos_parser_bxml_parse_no_header(&p, &left, &item)) == 1) {
    out.push_back({item.kind, item.code, item.text ? std::string(item.text, item.length) : ""});
    // A reader that never ends stops here after 101 items, so the comparison fails instead of the
    // test hanging.
    if (out.size() > 100) break;
  }
  if (last) *last = rc;
  return out;
}

TEST(VosBxml, TablesAreSortedAndComplete) {
  EXPECT_EQ(vos_parser_element("alarm"), 0);
  EXPECT_EQ(vos_parser_element("auth"), 3);
  EXPECT_EQ(vos_parser_element("zvp"), 52);
  EXPECT_EQ(vos_parser_attribute("accept"), 0);
  EXPECT_EQ(vos_parser_attribute("login"), 53);
  EXPECT_EQ(vos_parser_attribute("sms"), 87);
  EXPECT_EQ(vos_parser_attribute("speed"), 88);
  EXPECT_EQ(vos_parser_attribute("znetid"), 109);
  EXPECT_EQ(vos_parser_attribute("nothing"), -1);
  // Only the given length counts: 4 bytes of "authx" are "auth", hence 3.
  EXPECT_EQ(vos_parser_element_with_len("authx", 4), 3);
  EXPECT_EQ(vos_parser_attribute_with_len("loginname", 5), 53);
  std::string long_name(100, 'a');
  EXPECT_EQ(vos_parser_element_with_len(long_name.c_str(), 100), -1);
}

TEST(VosBxml, ReadsAnElementWithAnAttribute) {
  // Elements and attributes carry their table index as code; the other kinds carry -1.
  const std::vector<Item> want = {{VOS_XML_START_STATEMENT, -1, ""},
                                  {VOS_XML_ELEMENT, 3, "auth"},
                                  {VOS_XML_ATTRIBUTE, 53, "login"},
                                  {VOS_XML_VALUE, -1, "a"},
                                  {VOS_XML_END_STATEMENT, -1, ""}};
  int32_t last = 0;
  EXPECT_EQ(read_all("<?xml version=\"1.0\"?>\r\n<auth login=\"a\"/>", true, &last), want);
  EXPECT_EQ(last, 0);
  // The same list without the header: the XML declaration yields no items.
  EXPECT_EQ(read_all("<auth login=\"a\"/>", false), want);
}

TEST(VosBxml, ReadsNestedElementsAndCharacterData) {
  // A closing tag gives the same three items as an opening one. The newline after the first tag
  // gives no item, an unknown attribute is still delivered with code -1, and a value of only CR
  // and LF comes out empty.
  const std::vector<Item> want = {
      {VOS_XML_START_STATEMENT, -1, ""}, {VOS_XML_ELEMENT, 52, "zvp"},
      {VOS_XML_END_STATEMENT, -1, ""},   {VOS_XML_START_STATEMENT, -1, ""},
      {VOS_XML_ELEMENT, 37, "sms"},      {VOS_XML_ATTRIBUTE, 98, "to"},
      {VOS_XML_VALUE, -1, "+33"},        {VOS_XML_ATTRIBUTE, -1, "unknown"},
      {VOS_XML_VALUE, -1, ""},           {VOS_XML_END_STATEMENT, -1, ""},
      {VOS_XML_CHARACTERS, -1, "hello"}, {VOS_XML_START_STATEMENT, -1, ""},
      {VOS_XML_ELEMENT, 37, "sms"},      {VOS_XML_END_STATEMENT, -1, ""},
      {VOS_XML_START_STATEMENT, -1, ""}, {VOS_XML_ELEMENT, 52, "zvp"},
      {VOS_XML_END_STATEMENT, -1, ""}};
  EXPECT_EQ(read_all("<zvp>\n<sms to=\"+33\" unknown=\"\r\n\">hello</sms></zvp>", false), want);
}

TEST(VosBxml, RefusesUnexpectedCharacters) {
  for (const char* bad : {"x<a/>", "<a b c/>", "<a b=c/>", "<?xml x"}) {
    int32_t last = 0;
    testing::internal::CaptureStdout();
    // Only the text starting with "<?" goes to the reader that expects a header.
    read_all(bad, std::string(bad).rfind("<?", 0) == 0, &last);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(last, -1) << bad;
    EXPECT_NE(out.find("Unexpected character"), std::string::npos) << bad;
  }
}

TEST(VosBxml, PrintsItems) {
  const char* text = "auth";
  vos_parser_bxml_item_t element{VOS_XML_ELEMENT, 3, text, 4};
  vos_parser_bxml_item_t start{VOS_XML_START_STATEMENT, -1, nullptr, 0};
  vos_parser_bxml_item_t value{VOS_XML_VALUE, -1, "va", 2};
  vos_parser_bxml_item_t bad{9, -1, nullptr, 0};
  testing::internal::CaptureStdout();
  vos_parser_print_item(&element);
  vos_parser_print_item(&start);
  vos_parser_print_item(&value);
  vos_parser_print_item(&bad);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VOS_XML_ELEMENT: \"auth\" id=3\nVOS_XML_START_STATEMENT\nVOS_XML_VALUE: \"va\"\n"
            "Unexpected item\n");
  const char* p = "<a/>";
  uint32_t left = 4;
  testing::internal::CaptureStdout();
  // The item is input as well as output: its kind of 9 draws the message, although the call still
  // returns 1. Hence the init before the first read in read_all.
  EXPECT_EQ(vos_parser_bxml_parse(&p, &left, &bad), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unexpected item type\n");
}

}  // namespace
