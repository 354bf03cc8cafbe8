#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace enactor {
namespace {

TEST(JsonEncodeTest, SortsMapKeysEscapesHtmlAndKeepsIntegers) {
  auto v = json::Parse(R"({"b":1,"a":"<x> & y","c":[9007199254740993,1.0,2.5e-7,1e21],
                           "d":"\u2028\u2029","e":null,"f":true,"Z":{}})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(json::Encode(*v), R"({"Z":{},"a":"\u003cx\u003e \u0026 y","b":1,"c":[9007199254740993,1,2.5e-7,1e+21],)"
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
  nlohmann::json j = std::string(
      "a\xff"
      "b\x01\n");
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
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "0.1",
      "123456789012345678901234567890.5",
      R"(" \" \\ \/ \b \f \n \r \t \u00e9 \u0000 \uD83D\uDE00 \u2028 ")",
      "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      R"({"k":1,"k":2})",
      R"({"z":1,"a":{"k":[1,{"k":2}],"k":3}})",
      "\xef\xbb\xbf{\"bom\":true}",
      " \t\r\n[ true , false , null ] \n",
      R"({"":"","x":[],"y":{}})",
      deep,
      // Malformed: the general parser gives the verdict and the error. (Lone surrogates and
      // invalid UTF-8 are read as the platform reads them: JsonParseTest.BrokenTextBecomesReplacementCharacters.)
      "",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "tru",
      "nul",
      "\"\\x\"",
      "\"a\nb\"",
      "[1 2]",
      "{1:2}",
      "\"unterminated",
      "NaN",
      "Infinity",
      "[1]]",
      "{\"a\":1}}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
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

// Reading into an earlier document gives what a fresh parse gives, value for value and
// kind for kind, whatever the earlier document holds; malformed text fails as Parse fails.
TEST(JsonParseReusingTest, GivesWhatParseGives) {
  const std::vector<std::string> reuses = {
      "null",
      "1",
      R"("s")",
      "[]",
      "{}",
      R"({"a":"x","b":[1,2,3],"c":{"d":"e"},"n":7})",
      R"({"a":{"k":[1,{"k":2}]},"z":[true],"e":"\u00e9"})",
      R"(["a",{"b":1},[1,2],"long string beyond the small string buffer"])",
      R"({"a":"line\nnext \"q\" \\ \/ \t","b":"\u00e9"})",
  };
  const std::vector<std::string> texts = {
      R"({"a":"x","b":[1,2,3],"c":{"d":"e"},"n":7})",
      R"({"a":"x","b":[1,2],"c":{"d":"f"},"n":-7})",
      R"({"a":"x","b":[1,2,3,4],"c":"d","n":7.0})",
      R"({"c":{"d":"e"},"a":1,"new":{"x":[]}})",
      R"({"a":{"k":[{"k":2}]},"z":[false,null],"e":"\u00e9\ud800"})",
      R"({"k":1,"k":2})",
      R"({"a":"x","a":"y"})",
      R"({"c":{"d":"e","d":"f"}})",
      R"(["a",{"b":1.5},[1,2],null])",
      R"([{"b":1},[1,2],"long string beyond the small string buffer"])",
      R"(["a",[1,2],"long string beyond the small string buffer"])",
      R"({"a":"x","b":[2,3],"c":{"d":"e"},"n":7})",
      R"({"a":"x","b":[1,3,3],"c":{"d":"e"},"n":7})",
      R"({"a":"line\nnext \"q\" \\ \/ \t","b":"\u00e9"})",
      R"({"a":"line\nnext \"q\" \\ / \t","b":"é"})",
      R"({"a":"line\nnext \"q\" \\ \/ \r","b":"\u00e8"})",
      R"({"a":"line\nnext \"q\" \\ \/ \t extra","b":""})",
      R"({"a":"line\nnext","b":"\x"})",
      R"(["long string beyond the small string buffer, changed"])",
      "[]",
      "{}",
      R"("s")",
      "-0.0",
      "18446744073709551616",
      "\xef\xbb\xbf{\"a\":\"x\"}",
      "\"\xff\"",
      R"({"a":"x",)",
      R"({"a":[1,2,})",
      R"(["a",{"b":1},[1,2])",
  };
  for (const auto& reuse_text : reuses) {
    for (const auto& text : texts) {
      SCOPED_TRACE(reuse_text + " <- " + text);
      auto fresh = json::Parse(text);
      auto reused = json::ParseReusing(text, nlohmann::json::parse(reuse_text));
      ASSERT_EQ(reused.ok(), fresh.ok());
      if (!fresh.ok()) {
        EXPECT_EQ(reused.error().text(), fresh.error().text());
        continue;
      }
      EXPECT_TRUE(json::Identical(*reused, *fresh)) << reused->dump() << " vs " << fresh->dump();
    }
  }
}

// A document read back into the one last written through a memo gives what Parse gives,
// whether the text holds the objects of its lists as they were written or otherwise, and
// whether the document or the kinds of its values changed since the write.
TEST(JsonParseReusingTest, WithTheWritersMemoGivesWhatParseGives) {
  const std::string base =
      R"({"ops":[{"n":1,"v":["<a>"]},{"n":2,"v":["b"],"s":"\u00e9"},{"n":3,"v":[{"deep":[{"x":-1.5}]}]}],)"
      R"("other":[{"k":0},{"k":1}],"plain":[1,"s",{}]})";
  auto nested = [](int levels) {
    nlohmann::json v = 1;
    for (int i = 0; i < levels; ++i) v = nlohmann::json::array({v});
    return nlohmann::json{{"n", 9}, {"v", v}};
  };
  auto edit_text = [](std::string from, const std::string& what, const std::string& with) {
    return from.replace(from.find(what), what.size(), with);
  };
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* name;
    Edit before_write;                                // on the document, before it is written
    Edit after_write;                                 // on the document, after it was written
    std::function<std::string(std::string)> text_of;  // the text read, from the one written
  };
  const Edit none = [](nlohmann::json&) {};
  const auto same = [](std::string t) { return t; };
  const std::vector<Case> cases = {
      {"as written", none, none, same},
      {"an object changed", none, none,
       [&](std::string t) { return edit_text(std::move(t), R"("n":2)", R"("n":20)"); }},
      {"an object removed", none, none,
       [&](std::string t) { return edit_text(std::move(t), R"({"n":1,"v":["\u003ca\u003e"]},)", ""); }},
      {"an object added", none, none,
       [&](std::string t) { return edit_text(std::move(t), R"(],"other")", R"(,{"n":4}],"other")"); }},
      {"spaced out", none, none,
       [&](std::string t) { return edit_text(std::move(t), R"({"n":2,)", R"({ "n" : 2 ,)"); }},
      {"not escaped as written", none, none,
       [&](std::string t) { return edit_text(std::move(t), R"(\u003ca\u003e)", "<a>"); }},
      {"the document edited after the write", none, [](nlohmann::json& d) { d["ops"][1]["n"] = 7; }, same},
      {"an element replaced after the write", none,
       [](nlohmann::json& d) {
         d["ops"][0] = {{"n", 1}};
       },
       same},
      {"a signed non-negative integer", [](nlohmann::json& d) { d["ops"][1]["n"] = std::int64_t{2}; }, none, same},
      {"a whole float", [](nlohmann::json& d) { d["ops"][0]["n"] = 1.0; }, none, same},
      {"a negative zero", [](nlohmann::json& d) { d["ops"][0]["n"] = -0.0; }, none, same},
      {"invalid UTF-8", [](nlohmann::json& d) { d["ops"][1]["s"] = "\xff"; }, none, same},
      {"nested deeply", [&](nlohmann::json& d) { d["ops"][2] = nested(40); }, none, same},
      {"nested within the limit", [&](nlohmann::json& d) { d["ops"][2] = nested(20); }, none, same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json doc = *json::Parse(base);
    c.before_write(doc);
    json::EncodeMemo memo;
    json::Encode(doc, memo);  // the first write of a list only marks it
    const std::string written = json::Encode(doc, memo);
    c.after_write(doc);
    const std::string text = c.text_of(written);
    auto fresh = json::Parse(text);
    ASSERT_TRUE(fresh.ok()) << text;
    auto reused = json::ParseReusing(text, std::move(doc), &memo);
    ASSERT_TRUE(reused.ok()) << reused.error().text();
    EXPECT_TRUE(json::Identical(*reused, *fresh)) << reused->dump() << " vs " << fresh->dump();
  }
}

// Writing through a memo gives the text Encode gives, version after version of a document
// whose lists lose, gain and change elements in place (and whose numbers change kind).
TEST(JsonEncodeMemoTest, WritesWhatEncodeWrites) {
  nlohmann::json doc = nlohmann::json::parse(
      R"({"ops":[{"n":1,"v":["<a>"]},{"n":2,"v":["b"]},{"n":3,"v":[{"deep":[{"x":1}]}]}],"plain":[1,"s",{"k":0}]})");
  const std::vector<std::function<void(nlohmann::json&)>> edits = {
      [](nlohmann::json&) {},
      [](nlohmann::json& d) { d["ops"].erase(d["ops"].begin()); },
      [](nlohmann::json& d) {
        d["ops"].push_back({{"n", 4}, {"v", {"d"}}});
      },
      [](nlohmann::json& d) { d["ops"][1]["v"][0]["deep"][0]["x"] = 2; },
      [](nlohmann::json& d) { d["ops"][0]["n"] = 2.0; },
      [](nlohmann::json& d) { d["ops"][0]["n"] = -0.0; },
      [](nlohmann::json& d) {
        d["ops"].insert(d["ops"].begin() + 1, {{"n", 9}});
      },
      [](nlohmann::json& d) {
        d["ops"] = nlohmann::json::array({{{"n", 1}}});
      },
      [](nlohmann::json& d) { d["plain"][2]["k"] = "<changed>"; },
      [](nlohmann::json& d) { d.erase("ops"); },
  };
  json::EncodeMemo memo;
  for (size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    edits[i](doc);
    for (bool html : {true, true, false}) {
      EXPECT_EQ(json::Encode(doc, memo, html), json::Encode(doc, html));
    }
  }
}

// Invalid UTF-8 and surrogate escapes that are not half of a pair are read as the
// platform's decoder reads them, each becoming U+FFFD, by the single-pass reader and by
// the general parser alike (a duplicate key or a byte order mark sends a text there).
TEST(JsonParseTest, BrokenTextBecomesReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string body;  // between the quotes of a JSON string
    std::string want;
  } cases[] = {
      {R"(\ud800)", r},
      {R"(\udc00)", r},
      {R"(\uD83Dx)", r + "x"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ud800\ud800\udc00)", r + "\xf0\x90\x80\x80"},
      {R"(\udc00\ud800)", r + r},
      {R"(\ud800\u0041)", r + "A"},
      {R"(\ud800\n)", r + "\n"},
      {R"(\ud800\\)", r + "\\"},
      {"\xff", r},
      {"a\xed\xa0\x80z", "a" + r + r + r + "z"},  // an encoded surrogate
      {"\xc0\xaf", r + r},                        // overlong
      {"\xe2\x82", r + r},                        // cut short
      {"\xf4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {"\x80 \xe2\x82\xac", r + " \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    const std::string text = "\"" + c.body + "\"";
    for (const std::string& doc : {"[" + text + "]", R"({"k":0,"k":[)" + text + "]}", "\xef\xbb\xbf[" + text + "]"}) {
      auto v = json::Parse(doc);
      ASSERT_TRUE(v.ok()) << doc << ": " << v.error().text();
      const nlohmann::json& arr = v->is_object() ? (*v)["k"] : *v;
      EXPECT_EQ(arr.at(0).get<std::string>(), c.want) << doc;
      auto ordered = json::ParseOrdered(doc);
      ASSERT_TRUE(ordered.ok()) << doc;
    }
    // As an object key too; the result is valid UTF-8 that encodes as it reads.
    auto keyed = json::Parse("{" + text + ":1}");
    ASSERT_TRUE(keyed.ok()) << keyed.error().text();
    EXPECT_TRUE(keyed->contains(c.want));
    EXPECT_NO_THROW((void)keyed->dump());
  }
}

// Error offsets are 1-based and name where the fault begins: the byte for a bad byte, the
// first byte of a token that may not stand where it does, and they count input bytes even
// when invalid UTF-8 before the fault had to be read as U+FFFD.
TEST(JsonParseTest, ErrorOffsetsPointAtTheFault) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"a" 12})", "invalid character '1' at offset 6"},
      {R"([1,2]123)", "invalid character '1' at offset 6"},
      {R"({"a" "bcd"})", "invalid character '\"' at offset 6"},
      {R"([1 true])", "invalid character 't' at offset 4"},
      {R"([1 -2.5e3])", "invalid character '-' at offset 4"},
      {"01", "invalid character '1' at offset 2"},
      {"[1,]", "invalid character ']' at offset 4"},
      {"[tru]", "invalid character ']' at offset 5"},
      {"\"a\x01\"", "invalid character '\\x01' at offset 3"},
      {"\xff", "invalid character '\\xff' at offset 1"},
      {"[1,2]x", "invalid character 'x' at offset 6"},
      {"{\"a\":\"\xff\xff\",\"b\":x}", "invalid character 'x' at offset 15"},
      {"[\"\xc0\",\"\xc0\", 1 2]", "invalid character '2' at offset 13"},
      {R"({"a":"\ud800y","b":1,})", "invalid character '}' at offset 22"},
      {R"(["\ud800", "\uDG00"])", "invalid character 'G' at offset 16"},
      {"{\"\xff\":1 \"b\":2}", "invalid character '\"' at offset 8"},
      {"[\"\xff\" ", "unexpected end of JSON input"},
      {"{\"a\":\"\xff", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.text);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.text);
    EXPECT_EQ(r.error().text(), c.want) << ::testing::PrintToString(c.text);
    // The same place as detail, counted from 0; the input's size when it ends too early.
    const json::SyntaxErrorAt* at = r.error().detail<json::SyntaxErrorAt>();
    ASSERT_NE(at, nullptr);
    size_t offset = c.want.find(" at offset ");
    EXPECT_EQ(at->index, offset == std::string::npos ? c.text.size() : std::stoul(c.want.substr(offset + 11)) - 1);
    auto ordered = json::ParseOrdered(c.text);
    ASSERT_FALSE(ordered.ok());
    EXPECT_EQ(ordered.error().text(), c.want);
  }
}

// [[[...]]] nested `depth` deep, or {"k":{"k":...}} for objects.
std::string Nested(int depth, bool objects = false) {
  std::string s;
  s.reserve(static_cast<size_t>(depth) * 6 + 2);
  for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  if (objects) s += "0";
  for (int i = 0; i < depth; ++i) s += objects ? '}' : ']';
  return s;
}

// Deeper than kMaxDepth is refused with the offset of the bracket one level too deep;
// the deepest document allowed is read, encoded, compared and rendered without recursion.
TEST(JsonParseTest, NestingBeyondTheLimitIsRefused) {
  ASSERT_EQ(json::kMaxDepth, 10000);
  struct Case {
    std::string name, text;
    size_t offset;
  } cases[] = {
      {"arrays one level too deep", Nested(10001), 10001},
      {"objects one level too deep", Nested(10001, true), 10000 * 5 + 1},
      {"a hundred kilobytes of brackets", std::string(100000, '['), 10001},
      {"no closing brackets at all", std::string(50000, '[') + std::string(50000, ']'), 10001},
      {"deep inside a wide document", "[1,\"[{\",{\"a\":" + Nested(10000) + "}]", 13 + 9999},
      {"a syntax error after the depth is passed", std::string(10001, '[') + "x", 10001},
  };
  for (const auto& c : cases) {
    for (bool ordered : {false, true}) {
      SCOPED_TRACE(c.name + (ordered ? " (ordered)" : ""));
      std::optional<Error> err;
      if (ordered) {
        auto r = json::ParseOrdered(c.text);
        if (!r.ok()) err = r.error();
      } else {
        auto r = json::Parse(c.text);
        if (!r.ok()) err = r.error();
      }
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text(), "exceeded max depth of 10000 at offset " + std::to_string(c.offset));
      const json::DepthExceeded* d = err->detail<json::DepthExceeded>();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->offset, c.offset);
    }
  }

  // A syntax error before the depth is passed is reported as such.
  auto early = json::Parse("[1 2" + std::string(20000, '['));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "invalid character '2' at offset 4");
  // Brackets inside strings do not nest.
  auto quoted = json::Parse("[\"" + std::string(20000, '[') + "\\\"" + std::string(20000, '{') + "\"]");
  ASSERT_TRUE(quoted.ok()) << quoted.error().text();

  for (bool objects : {false, true}) {
    const std::string text = Nested(10000, objects);
    auto v = json::Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    auto o = json::ParseOrdered(text);
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(json::Encode(*v), text);
    EXPECT_EQ(json::Encode(*o), text);
    auto again = json::Parse(text);
    EXPECT_TRUE(json::Identical(*v, *again));
    EXPECT_TRUE(json::Identical(*o, *o));
    EXPECT_EQ(json::GoValue(*v).size(), objects ? 10000 * 7 + 1 : 20000u);
    EXPECT_EQ(json::GoSharpValue(*v).size(), objects ? 10000 * 29 + 1 : 10000 * 16);
  }
}

// Values built in code may be deeper than any document that is read: writing, comparing
// and rendering them must not run out of call stack either.
TEST(JsonEncodeTest, ValuesOfAnyDepthAreWrittenAndCompared) {
  constexpr int kDepth = 100000;
  nlohmann::json a = nlohmann::json::array();
  nlohmann::json b = nlohmann::json::array();
  nlohmann::json* pa = &a;
  nlohmann::json* pb = &b;
  for (int i = 1; i < kDepth; ++i) {
    pa = &pa->emplace_back(nlohmann::json::object());
    pa = &(*pa)["k"];
    *pa = nlohmann::json::array();
    pb = &pb->emplace_back(nlohmann::json::object());
    pb = &(*pb)["k"];
    *pb = nlohmann::json::array();
  }
  pa->push_back(1);
  pb->push_back(1u);
  std::string text = json::Encode(a);
  EXPECT_EQ(text.size(), static_cast<size_t>(kDepth) * 2 + static_cast<size_t>(kDepth - 1) * 6 + 1);
  EXPECT_EQ(text.substr(0, 8), "[{\"k\":[{");
  EXPECT_EQ(text, json::Encode(b));
  EXPECT_FALSE(json::Identical(a, b)) << "signed and unsigned one";
  pb->back() = 1;
  EXPECT_TRUE(json::Identical(a, b));
  EXPECT_FALSE(json::GoValue(a).empty());
  EXPECT_FALSE(json::GoSharpValue(a).empty());
  // Indented: two spaces per level, checked on a shallower value to keep it small.
  constexpr int kIndented = 1000;
  nlohmann::json c = nlohmann::json::array();
  nlohmann::json* pc = &c;
  std::string want;
  for (int i = 1; i < kIndented; ++i) {
    pc = &pc->emplace_back(nlohmann::json::array());
    want += "[\n" + std::string(2 * static_cast<size_t>(i), ' ');
  }
  want += "[]";
  for (int i = kIndented - 2; i >= 0; --i) want += "\n" + std::string(2 * static_cast<size_t>(i), ' ') + "]";
  EXPECT_EQ(json::EncodeIndent(c), want);
}

TEST(JsonIdenticalTest, TellsKindsSignsAndOrderApart) {
  using nlohmann::json;
  using nlohmann::ordered_json;
  EXPECT_TRUE(enactor::json::Identical(json::parse(R"({"a":[1,-1,1.5]})"), json::parse(R"({"a":[1,-1,1.5]})")));
  EXPECT_FALSE(enactor::json::Identical(json(1u), json(1)));
  EXPECT_FALSE(enactor::json::Identical(json(1.0), json(1u)));
  EXPECT_FALSE(enactor::json::Identical(json(0.0), json(-0.0)));
  EXPECT_FALSE(enactor::json::Identical(json::array({1, 2}), json::array({1})));
  EXPECT_FALSE(
      enactor::json::Identical(ordered_json::parse(R"({"a":1,"b":2})"), ordered_json::parse(R"({"b":2,"a":1})")));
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
