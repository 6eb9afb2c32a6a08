// The zvp stream splitter (documents ended by NUL, binary blocks after 0xFF) and the sorted
// keyword tables.
#include "vos_parser.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Feeds byte pieces to the splitter and compares the callbacks it makes with an expected list of
// events. The fixture connects one parser to one Recorder through user_data: on_xml logs text as
// "X:", and on_end logs a binary block as "B:" or, when no block buffer is held, a plain "E". The
// parser keeps its state between feeds, so a stream can be cut at any byte. Later tests replace
// the callbacks with owner-supplied buffers or with expat, and the last ones search sorted keyword
// tables of three widths.
struct Recorder {
  std::vector<std::string> events;
  int32_t xml_result = 1;
};

// The text is not a terminated string, so it is copied by its length. One document may arrive in
// several calls. The return value goes back to the parser, where -1 refuses the stream.
int32_t on_xml(vos_parser_t* p, const char* text, uint32_t len) {
  auto* r = static_cast<Recorder*>(p->user_data);
  r->events.push_back("X:" + std::string(text, len));
  return r->xml_result;
}

// An empty block has no buffer either and so is logged as "E", like the end of a document. The
// bytes are copied here because the buffer is gone once the parser has finished the block.
void on_end(vos_parser_t* p) {
  auto* r = static_cast<Recorder*>(p->user_data);
  if (p->bin_buffer)
    r->events.push_back("B:" + std::string(reinterpret_cast<char*>(p->bin_buffer), p->bin_len));
  else
    r->events.push_back("E");
}

class Splitter : public testing::Test {
 protected:
  // Some tests also call this by hand to start again with a fresh parser.
  void SetUp() override {
    vos_parser_init(&p_);
    p_.user_data = &rec_;
    p_.on_xml_data = on_xml;
    p_.on_block_end = on_end;
  }
  void TearDown() override { vos_parser_free(&p_); }
  // The size is passed explicitly because pieces contain NUL bytes.
  int32_t feed(const std::string& piece) {
    return vos_parser_parse(&p_, piece.data(), static_cast<uint32_t>(piece.size()));
  }
  vos_parser_t p_{};
  Recorder rec_;
};

struct SplitCase {
  const char* name;
  std::vector<std::string> pieces;
  // The result of the last piece only; earlier results are overwritten.
  int32_t last_result;
  std::vector<std::string> events;
  std::string log;   // a text the trace must hold, when not empty
};

TEST_F(Splitter, Cases) {
  // 150 bytes in all, of which the dump may show the first 100: the x and 99 y's.
  const std::string big = "x" + std::string(149, 'y');
  // A block is 0xFF, a length of four bytes with the highest first, then the payload: 00 00 10 01
  // is 4097 and refused, 00 00 10 00 is 4096 and taken. The s suffix keeps NULs inside the
  // literals, and "\x03" stands apart from "ab" because a and b would be read as further hex
  // digits. In the last case the text after the error still reaches on_xml, but no end event
  // follows and the result stays -3.
  const SplitCase cases[] = {
      {"one document", {"<a/>\0"s}, 1, {"X:<a/>", "E"}, ""},
      {"document in two pieces, second not tested for <", {"<a", "/>\0"s}, 1,
       {"X:<a", "X:/>", "E"}, ""},
      {"two documents in one piece", {"<a/>\0<b/>\0"s}, 1, {"X:<a/>", "E", "X:<b/>", "E"}, ""},
      {"NULs between documents are passed over", {"<a/>\0\0\0<b/>\0"s, "\0"s}, 1,
       {"X:<a/>", "E", "X:<b/>", "E"}, ""},
      {"document continues after a piece without terminator", {"<a>", "text", "</a>\n\0"s}, 1,
       {"X:<a>", "X:text", "X:</a>\n", "E"}, ""},
      {"document then block in one piece", {"<a/>\0\xff\0\0\0\x05hello"s}, 1,
       {"X:<a/>", "E", "B:hello"}, ""},
      {"block longer than 4096", {"<a/>\0\xff\0\0\x10\x01"s}, -2, {"X:<a/>", "E"},
       "Max bin length exceeded 4097 (max=4096)"},
      {"block of exactly 4096 is taken", {"\xff\0\0\x10\0"s, std::string(4096, 'z')}, 1,
       {"B:" + std::string(4096, 'z')}, ""},
      {"block split inside its length and payload", {"<a/>\0\xff\0\0"s, "\0\x03" "ab"s, "c"}, 1,
       {"X:<a/>", "E", "B:abc"}, ""},
      {"piece may begin with a block", {"\xff\0\0\0\x02hi<b/>\0"s}, 1, {"B:hi", "X:<b/>", "E"},
       ""},
      {"empty block ends at once", {"\xff\0\0\0\0<c/>\0"s}, 1, {"E", "X:<c/>", "E"}, ""},
      {"document must begin with <", {"x"}, -3, {}, "< missing:1 bytes:\"x\""},
      {"later document must begin with < too", {"<a/>\0x"s}, -3, {"X:<a/>", "E"},
       "< missing:1 bytes:\"x\""},
      {"dump shows at most 100 bytes", {big}, -3, {},
       "< missing:150 bytes:\"x" + std::string(99, 'y') + "\""},
      {"unprintable bytes are dumped in hex", {"\x07<a>"s}, -3, {}, "bytes:\"[x07]<a>\""},
      {"empty piece", {""}, -3, {}, "Null length"},
      {"bad status persists", {"x", "<a/>\0"s}, -3, {"X:<a/>"}, "Vos_parser error"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once and will run TearDown once more after the loop, so
    // vos_parser_free must accept a parser that was freed before.
    SetUp();
    rec_.events.clear();
    testing::internal::CaptureStdout();
    int32_t rc = 0;
    for (const std::string& piece : c.pieces) rc = feed(piece);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.last_result);
    EXPECT_EQ(rec_.events, c.events);
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    TearDown();
  }
}

TEST_F(Splitter, RefusedXmlStopsTheStreamUntilInit) {
  rec_.xml_result = -1;
  // Static, because a lambda that captures something could not be stored as a plain function
  // pointer.
  static int errors;
  errors = 0;
  p_.on_error = [](vos_parser_t*) { ++errors; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(feed("<a/>\0"s), -1);
  rec_.xml_result = 1;
  // The callback accepts text again, yet the stored status still decides the result: -1, no end
  // event, and on_error called a second time. Only a new init clears it.
  EXPECT_EQ(feed("<b/>\0"s), -1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Expat parsing error"), std::string::npos);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"X:<a/>", "X:<b/>"}));
  EXPECT_EQ(errors, 2);
  SetUp();
  EXPECT_EQ(feed("<c/>\0"s), 1);
}

TEST_F(Splitter, OwnerBuffersServeBlocks) {
  // Blocks made with new[] must go back through the matching buffer_free, so the two hooks are set
  // together.
  p_.buffer_alloc = [](uint8_t** field, uint32_t size) { *field = new uint8_t[size]; };
  p_.buffer_free = [](uint8_t** field) {
    delete[] *field;
    *field = nullptr;
  };
  EXPECT_EQ(feed("\xff\0\0\0\x03xyz"s), 1);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"B:xyz"}));
  EXPECT_EQ(p_.bin_buffer, nullptr);
  // Two of three announced bytes: the block stays allocated, and vos_parser_free has to release it
  // through the owner's hook.
  EXPECT_EQ(feed("\xff\0\0\0\x03xy"s), 1);   // held until the block ends
  EXPECT_NE(p_.bin_buffer, nullptr);
  EXPECT_EQ(vos_parser_free(&p_), 1);
  EXPECT_EQ(p_.bin_buffer, nullptr);
}

TEST_F(Splitter, NullParserAndNoCallback) {
  EXPECT_EQ(vos_parser_parse(nullptr, "<", 1), -1);
  p_.on_xml_data = nullptr;
  testing::internal::CaptureStdout();
  // Without an XML callback the text is dropped with a message and the stream goes on; an unknown
  // state, as set below, is an error.
  EXPECT_EQ(feed("<a/>\0"s), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("No parser"), std::string::npos);
  p_.state = 9;
  EXPECT_EQ(feed("<a/>\0"s), -1);
}

TEST_F(Splitter, TrashStatesSkipAnItem) {
  // The state is set by hand. Skipping goes on over the end of a piece until a NUL arrives, and
  // the skipped text causes no event at all.
  p_.state = ZSOCK_ITF_PARSER_TRASH_XML;
  EXPECT_EQ(feed("junk"), 1);
  EXPECT_EQ(feed("more\0<a/>\0"s), 1);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"X:<a/>", "E"}));
  rec_.events.clear();
  p_.state = ZSOCK_ITF_PARSER_TRASH_BIN;
  // Skipping a block starts at its length, after the 0xFF. The two payload bytes are dropped, but
  // on_block_end is still called, without a buffer, hence the first "E".
  EXPECT_EQ(feed("\0\0\0\x02zz<b/>\0"s), 1);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"E", "X:<b/>", "E"}));
}

// The owners feed expat from the splitter: documents split anywhere parse whole.
TEST_F(Splitter, FeedsExpatAcrossAnySplit) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><zvp><auth login=\"a\" passwd=\"b\"/></zvp>\n"s;
  const std::string stream = doc + "\0"s + doc + "\0"s;
  struct Ctx {
    XML_Parser xml = nullptr;
    int elements = 0, documents = 0;
  } ctx;
  auto fresh = [](Ctx& c) {
    if (c.xml) XML_ParserFree(c.xml);
    c.xml = XML_ParserCreate(nullptr);
    XML_SetUserData(c.xml, &c);
    XML_SetStartElementHandler(c.xml, [](void* u, const XML_Char*, const XML_Char**) {
      ++static_cast<Ctx*>(u)->elements;
    });
  };
  // The cut runs from 1 to size - 1 so that neither piece is empty; an empty piece would be
  // refused with -3.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    vos_parser_init(&p_);
    ctx = Ctx{};
    fresh(ctx);
    p_.user_data = &ctx;
    p_.on_xml_data = [](vos_parser_t* p, const char* t, uint32_t n) -> int32_t {
      auto* c = static_cast<Ctx*>(p->user_data);
      // The 0 tells expat that more text may follow, since a piece can end in the middle of a tag.
      return XML_Parse(c->xml, t, static_cast<int>(n), 0) == XML_STATUS_OK ? 1 : -1;
    };
    p_.on_block_end = [](vos_parser_t* p) {
      auto* c = static_cast<Ctx*>(p->user_data);
      // Only this empty final call lets expat report a document that stopped too early. The
      // callback returns nothing, so the failure is passed on through the parser's status.
      if (XML_Parse(c->xml, "", 0, 1) != XML_STATUS_OK) p->status = -1;
      ++c->documents;
      // The reset also removes the user data and handlers, so both are set again before the second
      // document.
      XML_ParserReset(c->xml, nullptr);
      XML_SetUserData(c->xml, c);
      XML_SetStartElementHandler(c->xml, [](void* u, const XML_Char*, const XML_Char**) {
        ++static_cast<Ctx*>(u)->elements;
      });
    };
    ASSERT_EQ(feed(stream.substr(0, cut)), 1) << cut;
    ASSERT_EQ(feed(stream.substr(cut)), 1) << cut;
    EXPECT_EQ(ctx.documents, 2) << cut;
    // Two documents with two elements each, zvp and auth.
    EXPECT_EQ(ctx.elements, 4) << cut;
    XML_ParserFree(ctx.xml);
    ctx.xml = nullptr;
  }
}

TEST(KeywordTable, FindsByBisection) {
  // One name is the beginning of another, so a search that compared only the shorter length would
  // confuse them. The result is the position in the table.
  const char t12[][VOS_TAG_WIDTH] = {"auth", "authsocket", "clear"};
  EXPECT_EQ(vos_parser_tag("authsocket", t12, 3), 1);
  EXPECT_EQ(vos_parser_tag("auth", t12, 3), 0);
  EXPECT_EQ(vos_parser_tag("clear", t12, 3), 2);
  EXPECT_EQ(vos_parser_tag("aut", t12, 3), -1);
  EXPECT_EQ(vos_parser_tag("Auth", t12, 3), -1);
  EXPECT_EQ(vos_parser_tag("zzz", t12, 3), -1);
  EXPECT_EQ(vos_parser_tag("authsocketx", t12, 3), -1);
  const char one[][VOS_TAG_WIDTH] = {"only"};
  EXPECT_EQ(vos_parser_tag("only", one, 1), 0);
  EXPECT_EQ(vos_parser_tag("other", one, 1), -1);
  // With a count of 0 nothing may be found, whatever the table holds.
  EXPECT_EQ(vos_parser_tag("x", one, 0), -1);
  // Unsigned byte order: names above 0x7F sort last.
  const char high[][VOS_TAG_WIDTH] = {"a", "b", "\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(vos_parser_tag("\xc3\xa9t\xc3\xa9", high, 3), 2);
}

TEST(KeywordTable, EveryNameOfEveryWidthIsFound) {
  char t37[40][VOS_TAG_WIDTH_EX] = {};
  char t64[40][VOS_TAG_WIDTH_EXT] = {};
  for (int i = 0; i < 40; ++i) {
    // The two-digit numbers keep the names in byte order, which bisection depends on: "key10"
    // would sort before "key9", but not before "key09".
    snprintf(t37[i], sizeof t37[i], "key%02d", i);
    snprintf(t64[i], sizeof t64[i], "ranConnection%02dState", i);
  }
  // Trying every position in every table size from 1 to 40 covers odd and even halves and both
  // ends of the search.
  for (int n = 1; n <= 40; ++n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(vos_parser_tag_ex(t37[i], t37, n), i) << n;
      EXPECT_EQ(vos_parser_tag_ext(t64[i], t64, n), i) << n;
    }
    // "key" sorts before all the names and the name with 99 after them, so both searches run off
    // an end of the table.
    EXPECT_EQ(vos_parser_tag_ex("key", t37, n), -1);
    EXPECT_EQ(vos_parser_tag_ext("ranConnection99State", t64, n), -1);
  }
  std::string too_long(70, 'k');
  EXPECT_EQ(vos_parser_tag_ext(too_long.c_str(), t64, 40), -1);
}

}  // namespace
