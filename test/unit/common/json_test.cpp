#include "common/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
