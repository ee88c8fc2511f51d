/*
 * Exercises the JSON reader and writer. A shared vectors file, one JSON object per line with a
 * "kind" field, drives checks of number formatting, literals, string escaping, byte decoding,
 * objects, duplicate keys and refusals. Further cases cover the nesting limit, iterative writing
 * of deep values, parseDetailed telling a value that merely ran out of input from a real syntax
 * error, parsing only the first value, binding fields into fixed records, and the text form.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

// Turns each pair of hex digits into one byte, so "4142" gives "AB". A trailing odd digit is
// ignored, which lets the vectors file state raw bytes, invalid UTF-8 included.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads json-vectors.jsonl from the test data directory and skips blank lines. A line that fails
// to parse is reported and left out. A missing file yields an empty vector, which the size check
// in the caller then catches.
std::vector<Json> loadVectors() {
  std::ifstream in(std::string(FIELDHUB_TEST_DATA) + "/json-vectors.jsonl");
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(*v);
  }
  return out;
}

TEST(JsonVectors, EveryLineHolds) {
  auto vectors = loadVectors();
  // Requiring more than 90 vectors keeps a missing or truncated file from passing with nothing
  // checked.
  ASSERT_GT(vectors.size(), 90u);
  for (const Json& v : vectors) {
    const std::string kind = v["kind"].get<std::string>();
    SCOPED_TRACE(json::dump(v));
    if (kind == "number") {
      // The vector gives the exact double as its 64-bit pattern in hex. The round trip through
      // dump and parse is therefore compared bit for bit, which also tells -0 from 0.
      uint64_t bits = std::stoull(v["bits"].get<std::string>(), nullptr, 16);
      double x = std::bit_cast<double>(bits);
      EXPECT_EQ(json::dump(Json(x)), v["json"].get<std::string>());
      EXPECT_EQ(json::numberText(x), v["text"].get<std::string>());
      auto back = json::parse(v["json"].get<std::string>());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(std::bit_cast<uint64_t>(back->get<double>()), bits);
    } else if (kind == "literal") {
      auto parsed = json::parse(v["in"].get<std::string>());
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(json::dump(*parsed), v["json"].get<std::string>());
      EXPECT_EQ(json::textForm(*parsed), v["text"].get<std::string>());
    } else if (kind == "textform") {
      auto parsed = json::parse(v["in"].get<std::string>());
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(json::textForm(*parsed), v["text"].get<std::string>());
    } else if (kind == "string") {
      // Input comes as hex so that control bytes and invalid sequences can be stated in the file.
      // writeString appends the escaped, quoted form to out.
      std::string out;
      json::writeString(out, fromHex(v["hex"].get<std::string>()));
      EXPECT_EQ(out, v["json"].get<std::string>());
    } else if (kind == "decode") {
      auto parsed = json::parse(fromHex(v["hex"].get<std::string>()));
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(json::dump(*parsed), v["json"].get<std::string>());
    } else if (kind == "object") {
      auto parsed = json::parse(v["json"].get<std::string>());
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(json::dump(*parsed), v["json"].get<std::string>());
    } else if (kind == "duplicate") {
      auto parsed = json::parse(v["in"].get<std::string>());
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(json::dump(*parsed), v["json"].get<std::string>());
    } else if (kind == "refuse") {
      EXPECT_FALSE(json::parse(v["in"].get<std::string>()).ok());
    } else {
      ADD_FAILURE() << "unknown kind " << kind;
    }
  }
}

// Exactly kMaxDepth nested lists parse, and one level more is refused.
TEST(JsonRead, DepthLimitRefusesWithoutCrashing) {
  std::string ok(json::kMaxDepth, '[');
  ok.append(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok).ok());

  std::string deep(json::kMaxDepth + 1, '[');
  deep.append(json::kMaxDepth + 1, ']');
  EXPECT_FALSE(json::parse(deep).ok());

  // A 16 MiB body of nothing but openings, arrays and objects.
  EXPECT_FALSE(json::parse(std::string(16u << 20, '[')).ok());
  std::string objs;
  while (objs.size() < (16u << 20)) objs += "{\"a\":";
  EXPECT_FALSE(json::parse(objs).ok());
}

// The writer must handle the deepest value the reader accepts. Because textForm of the nested
// empty lists has the same length as the input, every bracket was written.
TEST(JsonWrite, DeepValuesWriteIteratively) {
  std::string deep(json::kMaxDepth, '[');
  deep.append(json::kMaxDepth, ']');
  auto v = json::parse(deep);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::dump(*v), deep);
  EXPECT_EQ(json::textForm(*v).size(), deep.size());
}

TEST(JsonRead, NumbersAndStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"1e-400", "0"},  // underflow reads as zero, not an error
      {"-1e-400", "-0"},
      {"[1,2.5,-3]", "[1,2.5,-3]"},
      {R"("\ud83d")", "\"\xEF\xBF\xBD\""},  // a lone surrogate reads as U+FFFD
      {R"("\ude00\ud83d")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud83dx")", "\"\xEF\xBF\xBDx\""},
      {R"("\u00e9\/")", "\"\xC3\xA9/\""},
      {" {\"b\" : [ true , false , null ] } ", R"({"b":[true,false,null]})"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(json::dump(*v), c.out) << c.in;
  }
  // Overflow, a bare sign, a missing comma or colon, and a cut literal are all refused.
  EXPECT_FALSE(json::parse("1e400").ok());
  EXPECT_FALSE(json::parse("-").ok());
  EXPECT_FALSE(json::parse("[1 2]").ok());
  EXPECT_FALSE(json::parse("{\"a\" 1}").ok());
  EXPECT_FALSE(json::parse("tru").ok());
}

// A reader of a stream parses what has arrived so far: every cut of a valid
// value must read as "ran out", never as a syntax error, and the whole value
// must read the same as in one piece.
TEST(JsonRead, CutOffInputRunsOutInsteadOfFailing) {
  const std::string docs[] = {
      R"({"school":"阳光小学","schoolKey":"k-1","adminName":"王","adminPass":"p\u00e9\ud83d\ude00","joinPass":"jjjj"})",
      R"( { "a" : [ true , false , null , -12.5e+3 , 0 , 1E-2 , "\\\"\/\b\f\n\r\t" ] , "b" : { } } )",
      R"(["\u4e2d",{"x":[[]]},-0.0,123456789])",
      R"("just a string")",
      "null",
  };
  for (const std::string& doc : docs) {
    auto whole = json::parse(doc);
    ASSERT_TRUE(whole.ok()) << doc;
    // Tries every prefix, from the empty one up to one byte short of the whole document.
    for (size_t cut = 0; cut < doc.size(); ++cut) {
      std::string_view prefix = std::string_view(doc).substr(0, cut);
      json::Parsed p = json::parseDetailed(prefix, {.firstValueOnly = true, .moreMayFollow = true});
      // A prefix that already holds the whole value (the second document
      // ends in a blank) reads as that value.
      if (p.end == json::ParseEnd::kValue) {
        EXPECT_EQ(json::dump(p.value), json::dump(*whole)) << doc << " cut at " << cut;
        continue;
      }
      EXPECT_EQ(p.end, json::ParseEnd::kRanOut) << doc << " cut at " << cut << ": " << p.error;
      // Without more to come, the same cut is an error (of the ran-out kind).
      json::Parsed last = json::parseDetailed(prefix, {.firstValueOnly = true});
      EXPECT_NE(last.end, json::ParseEnd::kValue) << doc << " cut at " << cut;
    }
    json::Parsed full = json::parseDetailed(doc, {.firstValueOnly = true, .moreMayFollow = true});
    ASSERT_EQ(full.end, json::ParseEnd::kValue) << doc;
    EXPECT_EQ(json::dump(full.value), json::dump(*whole));
  }
}

// Each input is already wrong before its end, so more bytes cannot repair it. With moreMayFollow
// set, parseDetailed must still report kSyntaxError; "01" is refused for its leading zero.
TEST(JsonRead, SyntaxErrorsAreFinalEvenWhenMoreMayFollow) {
  const char* bad[] = {
      R"({"school":x)", R"({"a" 1)", R"({1)",       "[1,]",
      R"("\u12G)",      R"("\q)",    "-a",          "1.e",
      "1e+x",           "tx",        "nul!",        "{\"a\":1}}",
      "\x01",           "[1 2",      R"({"a":1,})", "01",
  };
  for (const char* in : bad) {
    json::Parsed p = json::parseDetailed(in, {.moreMayFollow = true});
    EXPECT_EQ(p.end, json::ParseEnd::kSyntaxError) << in;
  }
  // A top-level number that reaches the end may still grow; once the input
  // has ended it is complete.
  EXPECT_EQ(json::parseDetailed("12", {.moreMayFollow = true}).end, json::ParseEnd::kRanOut);
  EXPECT_EQ(json::parseDetailed("12", {}).end, json::ParseEnd::kValue);
  EXPECT_EQ(json::parseDetailed("12 ", {.moreMayFollow = true}).end, json::ParseEnd::kValue);
}

// used counts the two leading blanks plus the seven-byte object: 2 + 7 = 9. The trailing text is
// never examined. An object that never closes still fails.
TEST(JsonRead, FirstValueOnly) {
  size_t used = 0;
  auto v = json::parse("  {\"a\":1} trailing garbage", {.firstValueOnly = true}, &used);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::dump(*v), R"({"a":1})");
  EXPECT_EQ(used, 9u);
  EXPECT_FALSE(json::parse("{\"a\":1", {.firstValueOnly = true}).ok());
}

TEST(JsonFixedRecords, BindExactThenCaseInsensitive) {
  // bindText tries the exact key first, then a case-insensitive match. So "school_name" finds
  // "School_Name", while "name" takes "exact" over "NAME".
  auto v = json::parse(R"({"School_Name":"x","name":"exact","NAME":"other","n":null,"flag":1})");
  ASSERT_TRUE(v.ok());
  std::string s = "keep";
  EXPECT_TRUE(json::bindText(*v, "school_name", s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(json::bindText(*v, "name", s).ok());
  EXPECT_EQ(s, "exact");
  s = "keep";
  EXPECT_TRUE(json::bindText(*v, "n", s).ok());  // null leaves the field as it was
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(json::bindText(*v, "missing", s).ok());
  EXPECT_EQ(s, "keep");
  bool b = false;
  // A number under a text or bool field is an error, not a silent skip.
  EXPECT_FALSE(json::bindBool(*v, "flag", b).ok());  // wrong type fails the value
  EXPECT_FALSE(json::bindText(*v, "flag", s).ok());
}

TEST(JsonTextForm, ObjectsInsideListsAndNumbers) {
  // Objects print as map[...] with their keys sorted. List items are separated by blanks and
  // strings are unquoted. 123456 stays plain, while 1234567 switches to exponent form.
  auto v = json::parse(R"([{"b":1,"a":"x"},90,"90",12.5,0.0001,123456,1234567])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::textForm(*v), "[map[a:x b:1] 90 90 12.5 0.0001 123456 1.234567e+06]");
}

}  // namespace
