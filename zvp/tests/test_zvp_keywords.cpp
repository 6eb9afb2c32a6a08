// The keyword tables of the zvp channel: sorted as the bisection needs, so that every name,
// including the ones a misplaced entry would hide, is found at its own code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "zvp_keywords.h"

namespace {

// The attribute table is searched with vos_parser_tag, as every table of fixed slots is.
int32_t attribute_code(const char* name) { return vos_parser_tag(name, app_itf_xml_attributes, ZVP_ATTRIBUTE_COUNT); }

template <size_t W>
void expect_sorted(const char (*table)[W], uint32_t count) {
  for (uint32_t i = 1; i < count; ++i) {
    SCOPED_TRACE(table[i]);
    EXPECT_LT(strcmp(table[i - 1], table[i]), 0);   // strcmp compares unsigned bytes
  }
}

TEST(ZvpKeywords, TablesAreSorted) {
  expect_sorted(app_itf_xml_elements, ZVP_ELEMENT_COUNT);
  expect_sorted(app_itf_xml_attributes, ZVP_ATTRIBUTE_COUNT);
  expect_sorted(app_snmp_xml_keywords, ZVP_KEYWORD_COUNT);
}

TEST(ZvpKeywords, EveryNameIsFoundAtItsCode) {
  for (uint32_t i = 0; i < ZVP_ELEMENT_COUNT; ++i) EXPECT_EQ(zvp_keywords_element(app_itf_xml_elements[i]), static_cast<int32_t>(i));
  for (uint32_t i = 0; i < ZVP_ATTRIBUTE_COUNT; ++i) EXPECT_EQ(attribute_code(app_itf_xml_attributes[i]), static_cast<int32_t>(i));
  for (uint32_t i = 0; i < ZVP_KEYWORD_COUNT; ++i) EXPECT_EQ(zvp_keywords_snmp(app_snmp_xml_keywords[i]), static_cast<int32_t>(i));
}

TEST(ZvpKeywords, NamesAnOrderedTableWouldHaveHidden) {
  for (const char* name : {"zvp", "position", "prov", "auth", "stopreq"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(zvp_keywords_element(name), 0);
  }
  for (const char* name : {"znet", "znetid", "lat", "login", "passwd", "version", "ack"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(attribute_code(name), 0);
  }
}

TEST(ZvpKeywords, UnknownNamesAreNotFound) {
  for (const char* name : {"", "zvpx", "Auth", "authsocke", "snmp ", "zzz", "\xff"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(zvp_keywords_element(name), -1);
  }
  for (const char* name : {"", "passwd2", "zn", "feature"}) EXPECT_EQ(attribute_code(name), -1);
  for (const char* name : {"", "get_", "get_cpuu", "set_cpu", "Feature", "wanModules"}) EXPECT_EQ(zvp_keywords_snmp(name), -1);
}

TEST(ZvpKeywords, SnmpTableHoldsTheVocabulary) {
  int features = 0, gets = 0, sets = 0;
  for (const char* f : {"command", "configuration", "filexchange", "lanModules", "notifications", "spectrum",
                        "statistics", "system", "update", "version", "wanModule"})
    features += zvp_keywords_snmp(f) >= 0;
  for (uint32_t i = 0; i < ZVP_KEYWORD_COUNT; ++i) {
    gets += strncmp(app_snmp_xml_keywords[i], "get_", 4) == 0;
    sets += strncmp(app_snmp_xml_keywords[i], "set_", 4) == 0;
  }
  EXPECT_EQ(features, 11);
  EXPECT_EQ(gets, 115);
  EXPECT_EQ(sets, 60);
  EXPECT_GE(zvp_keywords_snmp("feature"), 0);
  EXPECT_GE(zvp_keywords_snmp("id"), 0);
}

// The snmp keyword table is made from the list of objects when the library is built; the names
// and their codes are those the channel has always carried (golden/snmp_keywords.txt).
TEST(ZvpKeywords, SnmpTableIsTheOneOnTheWire) {
  const char* source = getenv("GW_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/zvp/tests/golden/snmp_keywords.txt");
  ASSERT_TRUE(in.good());
  uint32_t code = 0;
  for (std::string line; std::getline(in, line); ++code) {
    ASSERT_LT(code, ZVP_KEYWORD_COUNT) << line;
    EXPECT_EQ(line, app_snmp_xml_keywords[code]) << "code " << code;
    EXPECT_EQ(strnlen(app_snmp_xml_keywords[code], VOS_TAG_WIDTH_EXT), line.size()) << "NUL-padded slot";
  }
  EXPECT_EQ(code, ZVP_KEYWORD_COUNT);
}

// Every object's get_ and set_ keywords lead back to it; the other keywords name no object.
TEST(ZvpKeywords, ObjectsAndTheirKeywords) {
  uint32_t forms = 0;
  for (uint32_t i = 0; i < ZVP_OBJECT_COUNT; ++i) {
    const zvp_object object = static_cast<zvp_object>(i);
    SCOPED_TRACE(zvp_objects[i].name);
    for (bool set : {false, true}) {
      const char* keyword = zvp_keywords_object_name(object, set);
      const bool carried = (zvp_objects[i].form & (set ? ZVP_SET : ZVP_GET)) != 0;
      ASSERT_EQ(keyword != nullptr, carried);
      if (!carried) continue;
      ++forms;
      EXPECT_EQ(std::string(keyword), std::string(set ? "set_" : "get_") + zvp_objects[i].name);
      bool is_set = !set;
      EXPECT_EQ(zvp_keywords_object(keyword, &is_set), static_cast<int32_t>(i));
      EXPECT_EQ(is_set, set);
    }
  }
  EXPECT_EQ(forms, 115u + 60u);
  for (const char* name : {"feature", "id", "indexStats", "cpuAlarm", "configuration", "get_", "get_cpuu", "cpu", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(zvp_keywords_object(name, nullptr), -1);
  }
  EXPECT_EQ(zvp_keywords_object("set_ranConnectionState", nullptr), ZVP_OBJECT_ranConnectionState);
  EXPECT_EQ(zvp_keywords_object_name(ZVP_OBJECT_ranConnectionState, false), nullptr);
  EXPECT_EQ(zvp_keywords_object_name(ZVP_OBJECT_END, false), nullptr);
}

// The fuzz targets' dictionary (zvp/zvp.dict) holds every name of the tables, so that a name added
// to the channel is one the targets are given too.
TEST(ZvpKeywords, FuzzDictionaryHoldsEveryName) {
  const char* source = getenv("GW_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/zvp/zvp.dict");
  ASSERT_TRUE(in.good());
  std::set<std::string> entries;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string entry;
    for (size_t i = 1; i + 1 < line.size(); ++i) entry += line[i] == '\\' ? line[++i] : line[i];
    entries.insert(entry);
  }
  auto expect = [&](const std::string& entry) { EXPECT_EQ(entries.count(entry), 1u) << entry; };
  for (uint32_t i = 0; i < ZVP_ELEMENT_COUNT; ++i) expect(app_itf_xml_elements[i]);
  for (uint32_t i = 0; i < ZVP_ATTRIBUTE_COUNT; ++i) expect(std::string(" ") + app_itf_xml_attributes[i] + "=\"");
  for (uint32_t i = 0; i < ZVP_KEYWORD_COUNT; ++i) expect(app_snmp_xml_keywords[i]);
  for (uint32_t i = 0; i < ZVP_FEATURE_COUNT; ++i) expect(zvp_feature_names[i]);
  for (int i = 1; i < ZVP_NOTIFICATION_COUNT; ++i) expect(zvp_notification_names[i]);
}

}  // namespace
