// Texts wardend sends on the zvp channel: fixed forms, escaped values, and refusal of texts
// that would not fit a frame.
#include <gtest/gtest.h>

#include <string>

#include "zvp_frame.h"
#include "zvp_msg.h"
#include "zvp_xml.h"

namespace {

// The attribute's name alone decides what is hidden: it contains Password or is exactly passwd.
// The mask has a fixed width, so an empty value and a long one log alike. The a=b case checks that
// an unquoted value does not upset the search for the next name, and the last attribute there that
// an equals sign inside quotes starts no new one.
TEST(ZvpXml, LoggedCopiesHideSecrets) {
  struct Case { const char* text; const char* logged; };
  const Case cases[] = {
      {"<snmp set_confWanWlanPassword=\"s3cret\" set_confDmCpuThreshold=\"85\"/>",
       "<snmp set_confWanWlanPassword=\"********\" set_confDmCpuThreshold=\"85\"/>"},
      {"<authsocket app=\"161\" login=\"peer\" passwd='pw'/>", "<authsocket app=\"161\" login=\"peer\" passwd='********'/>"},
      {"<snmp get_confWanWlanPassword=\"\"/>", "<snmp get_confWanWlanPassword=\"********\"/>"},
      {"<snmp set_confGsmPassword=\"cut-off", "<snmp set_confGsmPassword=\"********"},   // no closing quote
      {"<snmp a=b Password=\"x\" c=\"=\"/>", "<snmp a=b Password=\"********\" c=\"=\"/>"},
      {"no attributes at all", "no attributes at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(zvp_xml_masked(c.text), c.logged) << c.text;
}

// Without the mode text the blank before the closing bracket stays, because it belongs to the
// fixed format. The last case has an empty payload and a path whose quote and ampersand must
// arrive as references.
TEST(ZvpMsg, Envelopes) {
  struct Case { const char* payload; const char* file; int nomode; const char* text; };
  const Case cases[] = {
      {"<snmp/>", nullptr, 0, "<?xml version=\"1.0\"?><zvp to=\"161\" mode=\"connected\"><snmp/></zvp>"},
      {"<snmp/>", nullptr, 1, "<?xml version=\"1.0\"?><zvp to=\"161\" ><snmp/></zvp>"},
      {"<snmp/>", "/tmp/a.cfg", 0,
       "<?xml version=\"1.0\"?><zvp to=\"161\" file=\"/tmp/a.cfg\" mode=\"connected\"><snmp/></zvp>"},
      {"", "/tmp/x\"y&z", 1, "<?xml version=\"1.0\"?><zvp to=\"161\" file=\"/tmp/x&quot;y&amp;z\" ></zvp>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[ZVP_FRAME_MAX];
    EXPECT_EQ(zvp_msg_envelope(out, sizeof out, c.payload, c.file, c.nomode), static_cast<long>(std::string(c.text).size()));
    EXPECT_STREQ(out, c.text);
  }
}

// The third value tries to close its attribute and open a second snmp element; escaped, it stays
// one value. In the last case the byte 0xe9 leaves as the numeric reference 233.
TEST(ZvpMsg, GetAnswersEscapeTheirValues) {
  struct Case { const char* feature; const char* extra; const char* attribute; const char* value; const char* text; };
  const Case cases[] = {
      {"system", "", "get_cpuAlarm", "0", "<snmp feature=\"system\" get_cpuAlarm=\"0\"/>"},
      {"configuration", "id=\"3\" ", "get_confWanOperatorTableAPN", "internet",
       "<snmp feature=\"configuration\" id=\"3\" get_confWanOperatorTableAPN=\"internet\"/>"},
      {"configuration", "", "set_confWanWlanSsid", "a\"/><snmp feature=\"x",
       "<snmp feature=\"configuration\" set_confWanWlanSsid=\"a&quot;/&gt;&lt;snmp feature=&quot;x\"/>"},
      {"configuration", "", "get_confWanWlanSsid", "caf\xe9 & co",
       "<snmp feature=\"configuration\" get_confWanWlanSsid=\"caf&#233; &amp; co\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[ZVP_FRAME_MAX];
    EXPECT_EQ(zvp_msg_get_answer(out, sizeof out, c.feature, c.extra, c.attribute, c.value),
              static_cast<long>(std::string(c.text).size()));
    EXPECT_STREQ(out, c.text);
  }
}

TEST(ZvpMsg, RefusesTextsThatDoNotFit) {
  // Twice a frame in size, so the refusals that use it come from the frame limit and not from
  // room.
  char big[2 * ZVP_FRAME_MAX];
  const std::string payload(ZVP_FRAME_MAX, 'x');
  EXPECT_EQ(zvp_msg_envelope(big, sizeof big, payload.c_str(), nullptr, 0), -1);
  // Escaping makes a value that fits as text too long: five times as long for '&'.
  const std::string value(ZVP_FRAME_MAX / 4, '&');
  // A quarter frame of ampersands grows to 5/4 of a frame, so zvp_xml_escape already fails on its
  // one-frame buffer and nothing is formatted.
  EXPECT_EQ(zvp_msg_get_answer(big, sizeof big, "system", "", "get_cpu", value.c_str()), -1);
  char small[16];
  EXPECT_EQ(zvp_msg_get_answer(small, sizeof small, "system", "", "get_cpu", "1"), -1);
  // The row text is 7 characters with its blank, 8 bytes with the NUL: 16 bytes hold it, 4 do not.
  EXPECT_EQ(zvp_msg_row_extra(small, sizeof small, 7), 7);
  EXPECT_STREQ(small, "id=\"7\" ");
  EXPECT_EQ(zvp_msg_row_extra(small, 4, 7), -1);
}

}  // namespace
