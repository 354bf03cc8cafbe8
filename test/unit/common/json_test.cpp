#include "common/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace enactor {
namespace {

TEST(JsonEncodeTest, SortsMapKeysEscapesHtmlAndKeepsIntegers) {
  auto v = json::Parse(R"({"b":1,"a":"<x> & y","c":[9007199254740993,1.0,2.5e-7,1e21],
                           "d":"\u2028\u2029","e":null,"f":true,"Z":{}})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(json::Encode(*v),
            R"({"Z":{},"a":"\u003cx\u003e \u0026 y","b":1,"c":[9007199254740993,1,2.5e-7,1e+21],)"
            R"("d":"\u2028\u2029","e":null,"f":true})");
  EXPECT_EQ(json::Encode(*v, false).find("<x> & y") != std::string::npos, true);
}

TEST(JsonEncodeTest, OrderedObjectsKeepDeclaredOrder) {
  nlohmann::ordered_json o;
  o["verb"] = "create";
  o["name"] = "x";
  o["values"] = nullptr;
  EXPECT_EQ(json::Encode(o), R"({"verb":"create","name":"x","values":null})");
}

TEST(JsonEncodeTest, InvalidUtf8BecomesReplacementAndControlsAreEscaped) {
  nlohmann::json j = std::string("a\xff" "b\x01\n");
  EXPECT_EQ(json::Encode(j), "\"a\\ufffdb\\u0001\\n\"");
}

TEST(JsonEncodeTest, LargeIntegersSurviveARoundTrip) {
  for (const char* text : {"9223372036854775807", "-9223372036854775808", "18446744073709551615"}) {
    auto v = json::Parse(text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(json::Encode(*v), text);
  }
}

TEST(JsonParseTest, ErrorsNameTheCause) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1'"},
      {"[1,2]x", "invalid character 'x'"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.text << " -> " << r.error().text();
  }
}

// The single-pass reader must build exactly what the general parser builds, and leave
// whatever it does not handle (duplicates, BOM, overflow, deep nesting, bad input) to it.
TEST(JsonParseTest, AgreesWithTheGeneralParserOnValuesAndKinds) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  const std::vector<std::string> texts = {
      R"({"a":1,"b":-1,"c":0,"d":-0,"e":1.5,"f":-0.0,"g":1e3,"h":1E-3,"i":2.5e+7})",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e400", "-1e400", "1e-400", "4.9e-324", "0.1", "123456789012345678901234567890.5",
      R"(" \" \\ \/ \b \f \n \r \t \u00e9 \u0000 \uD83D\uDE00 \u2028 ")",
      "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      R"({"k":1,"k":2})", R"({"z":1,"a":{"k":[1,{"k":2}],"k":3}})",
      "\xef\xbb\xbf{\"bom\":true}", " \t\r\n[ true , false , null ] \n",
      R"({"":"","x":[],"y":{}})", deep,
      // Malformed: the general parser gives the verdict and the error.
      "", "{", "[1,]", "{\"a\":1,}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul", "\"\\x\"", "\"\\uD83D\"",
      "\"\\uDE00\"", "\"\\uD83Dx\"", "\"a\nb\"", "\"\xff\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "[1 2]", "{1:2}",
      "\"unterminated", "NaN", "Infinity", "[1]]", "{\"a\":1}}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    nlohmann::json general = nlohmann::json::parse(text, nullptr, false);
    nlohmann::ordered_json general_ordered = nlohmann::ordered_json::parse(text, nullptr, false);
    auto ours = json::Parse(text);
    auto ours_ordered = json::ParseOrdered(text);
    ASSERT_EQ(ours.ok(), !general.is_discarded()) << (ours.ok() ? "" : ours.error().text());
    ASSERT_EQ(ours_ordered.ok(), ours.ok());
    if (!ours.ok()) continue;
    EXPECT_TRUE(json::Identical(*ours, general)) << ours->dump() << " vs " << general.dump();
    EXPECT_TRUE(json::Identical(*ours_ordered, general_ordered)) << ours_ordered->dump();
  }
  // The kinds the entity model tells apart.
  auto kinds = json::Parse(R"([7,-7,7.0,-0.0])");
  ASSERT_TRUE(kinds.ok());
  EXPECT_TRUE((*kinds)[0].is_number_unsigned());
  EXPECT_TRUE((*kinds)[1].is_number_integer() && !(*kinds)[1].is_number_unsigned());
  EXPECT_TRUE((*kinds)[2].is_number_float());
  EXPECT_TRUE(std::signbit((*kinds)[3].get<double>()));
  // A later duplicate wins, in the first one's place when order is kept.
  EXPECT_EQ(json::Encode(*json::ParseOrdered(R"({"k":1,"a":0,"k":2})")), R"({"k":2,"a":0})");
}

TEST(JsonIdenticalTest, TellsKindsSignsAndOrderApart) {
  using nlohmann::json;
  using nlohmann::ordered_json;
  EXPECT_TRUE(enactor::json::Identical(json::parse(R"({"a":[1,-1,1.5]})"), json::parse(R"({"a":[1,-1,1.5]})")));
  EXPECT_FALSE(enactor::json::Identical(json(1u), json(1)));
  EXPECT_FALSE(enactor::json::Identical(json(1.0), json(1u)));
  EXPECT_FALSE(enactor::json::Identical(json(0.0), json(-0.0)));
  EXPECT_FALSE(enactor::json::Identical(json::array({1, 2}), json::array({1})));
  EXPECT_FALSE(enactor::json::Identical(ordered_json::parse(R"({"a":1,"b":2})"), ordered_json::parse(R"({"b":2,"a":1})")));
}

TEST(JsonGoValueTest, RendersLikePercentV) {
  auto v = json::Parse(R"({"b":[1,"x",null],"a":{"k":2.5},"c":true})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::GoValue(*v), "map[a:map[k:2.5] b:[1 x <nil>] c:true]");
}

TEST(JsonIndentTest, IndentsWithTwoSpaces) {
  auto v = json::Parse(R"({"a":[1],"b":{}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::EncodeIndent(*v), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
}

}  // namespace
}  // namespace enactor

namespace enactor {
namespace {

TEST(JsonGoSharpValueTest, RendersLikePercentSharpV) {
  auto v = json::Parse(R"({"b":[1,"x",null],"a":{"k":2.5}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::GoSharpValue(*v),
            "map[string]interface {}{\"a\":map[string]interface {}{\"k\":2.5}, "
            "\"b\":[]interface {}{1, \"x\", interface {}(nil)}}");
}

}  // namespace
}  // namespace enactor
