// URL splitting, the file name a URL names, the stored form of '&' and the log form of a URL.
#include <gtest/gtest.h>


#include <string>

#include "app_url.h"
#include "app_log_capture.h"
#include "url.h"

namespace {

std::string part(const char* p) { return p ? p : "(null)"; }

TEST(UrlParse, AllEightParts) {
  char url[] = "https://bob:s3cret@files.example:8443/dir/up.ipk?x=1&y=2#frag";
  url_parts_t u;
  ASSERT_EQ(url_parse(&u, url), 0);
  EXPECT_EQ(part(u.scheme), "https");
  EXPECT_EQ(part(u.user), "bob");
  EXPECT_EQ(part(u.password), "s3cret");
  EXPECT_EQ(part(u.host), "files.example");
  EXPECT_EQ(u.port, 8443u);
  EXPECT_EQ(part(u.path), "dir/up.ipk");
  EXPECT_EQ(part(u.query), "x=1&y=2");
  EXPECT_EQ(part(u.fragment), "frag");
}

TEST(UrlParse, Cases) {
  struct Case {
    const char* url;
    int result;
    const char* host;
    const char* path;
  } cases[] = {
      {"/only/a/path", 0, "(null)", "only/a/path"},
      {"http://host", 0, "host", "(null)"},
      {"http://host/", 0, "host", ""},
      {"ftp://h:21/f", 0, "h", "f"},
      {"http://user@host/f", -1, "", ""},      // user information without ':'
      {"http://@host/f", -1, "", ""},          // empty user information
      {"http:///f", -1, "", ""},               // empty host
      {"http://host:/f", -1, "", ""},          // port without digits
      {"http://host:x1/f", -1, "", ""},
      {":/x", -1, "", ""},
      {"host/f", -1, "", ""},
      {"http://", -1, "", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.url;
    url_parts_t u;
    EXPECT_EQ(url_parse(&u, text.data()), c.result) << c.url;
    if (c.result == 0) {
      EXPECT_EQ(part(u.host), c.host) << c.url;
      EXPECT_EQ(part(u.path), c.path) << c.url;
    }
  }
}

TEST(UrlSplitQuery, PairsAndMaximum) {
  char q[] = "a=1&b";
  url_query_pair_t p[5];
  ASSERT_EQ(url_split_query(q, '&', p, 5), 2);
  EXPECT_EQ(part(p[0].name), "a");
  EXPECT_EQ(part(p[0].value), "1");
  EXPECT_EQ(part(p[1].name), "b");
  EXPECT_EQ(p[1].value, nullptr);

  char r[] = "a=1&b=2&c=3";
  ASSERT_EQ(url_split_query(r, '&', p, 2), 2);
  EXPECT_EQ(part(p[1].value), "2&c=3");   // the last pair keeps the rest
  char s[] = "a=1&b=2";
  ASSERT_EQ(url_split_query(s, '&', p, 1), 1);
  EXPECT_EQ(part(p[0].value), "1&b=2");
  char empty[] = "";
  EXPECT_EQ(url_split_query(empty, '&', p, 5), -1);
  EXPECT_EQ(url_split_query(nullptr, '&', p, 5), -1);
}

TEST(UrlToFilename, Cases) {
  struct Case {
    const char* url;
    size_t size;
    int result;
    const char* name;
  } cases[] = {
      {"http://h/get?x=1&name=up.ipk", 100, 0, "up.ipk"},
      {"http://h/get?x=1&FileName=a.tgz", 100, 0, "a.tgz"},
      {"http://h/dir/f.ipk", 100, 0, "dir/f.ipk"},
      {"http://h/dir/f.ipk", 5, -1, ""},
      {"not a url", 100, -3, ""},
      {"http://h", 100, -4, ""},
      {"http://h/", 100, -4, ""},
      {"http://h/../etc/passwd", 100, -4, ""},
      {"http://h/a/../../b", 100, -4, ""},
      {"http://h/get?name=../x", 100, -4, ""},
      {"http://h/a..b/c", 100, 0, "a..b/c"},
  };
  for (const Case& c : cases) {
    std::string url = c.url;
    char out[100] = "junk";
    EXPECT_EQ(app_url_to_filename(url.data(), out, c.size), c.result) << c.url;
    if (c.result == 0) {
      EXPECT_STREQ(out, c.name) << c.url;
    }
  }
  char out[10];
  EXPECT_EQ(app_url_to_filename(nullptr, out, sizeof out), -2);
}

TEST(UrlAmpersand, EncodeAndDecode) {
  struct Case {
    const char* plain;
    const char* stored;
  } cases[] = {
      {"http://h/a?x=1&y=2", "http://h/a?x=1Jg==y=2"},
      {"&x&y", "&xJg==y"},   // a first '&' stays
      {"none", "none"},
  };
  for (const Case& c : cases) {
    char text[100];
    snprintf(text, sizeof text, "%s", c.plain);
    app_url_ampersand_encode(text, sizeof text);
    EXPECT_STREQ(text, c.stored);
    app_url_ampersand_decode(text, sizeof text);
    EXPECT_STREQ(text, c.plain);
  }
  char small[8] = "a&bcd&";
  app_url_ampersand_encode(small, sizeof small);
  EXPECT_STREQ(small, "aJg==bc");   // cut at the room; the second '&' fell beyond it
}

TEST(UrlForLog, UserInformationHidden) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://bob:pw@h/f?a=b", "http://***@h/f?a=b"},
      {"ftp://u:p:q@h:21/f", "ftp://***@h:21/f"},
      {"http://h/f?mail=a@b", "http://h/f?mail=a@b"},
      {"http://h/f", "http://h/f"},
  };
  for (const Case& c : cases) {
    char out[100];
    EXPECT_STREQ(app_url_for_log(c.url, out, sizeof out), c.shown);
  }
  AppLogCapture log;
  char text[100] = "http://bob:pw@h/f?a=1&b=2";
  app_url_ampersand_encode(text, sizeof text);
  EXPECT_TRUE(log.contains("Character '&' encountered in http://***@h/f?a=1&b=2"));
  EXPECT_FALSE(log.contains("pw@"));
}

}  // namespace
