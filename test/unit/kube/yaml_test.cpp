/*
 * Pins down how YAML text is split into documents and converted to JSON values, down to the exact
 * error texts. Most tests are tables that pair an input with the value or message it must give.
 * They move from separators and single scalars through keys, anchors and merges to limits on
 * nesting and alias expansion. The last test chains both steps, feeding randomly damaged manifests
 * to the splitter and each resulting document to the converter.
 */
#include "kube/yaml.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace enactor::kube {
namespace {

using nlohmann::json;

TEST(YamlSplit, DocumentsBySeparatorLines) {
  struct Case {
    std::string name, text;
    std::vector<std::string> docs;
  };
  // A document keeps its own bytes, including CRLF line ends and a missing final break; only the
  // separator line is removed. Documents that are empty, comment-only or null are dropped, so the
  // result can be shorter than the number of separators suggests.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"only separators", "---\n---\n", {}},
      {"one document, no separator", "a: 1\n", {"a: 1\n"}},
      {"two documents", "a: 1\n---\nb: 2", {"a: 1\n", "b: 2"}},
      {"leading separator", "---\na: 1\n", {"a: 1\n"}},
      {"comment after dashes", "a: 1\n--- # next\nb: 2\n", {"a: 1\n", "b: 2\n"}},
      {"blanks after dashes", "a: 1\n---   \nb: 2\n", {"a: 1\n", "b: 2\n"}},
      {"CRLF lines", "a: 1\r\n---\r\nb: 2\r\n", {"a: 1\r\n", "b: 2\r\n"}},
      {"comment-only and null documents are skipped", "# c\n---\n~\n---\nnull # x\n---\na: 1\n", {"a: 1\n"}},
      {"dashes inside a line do not split", "a: ---\nb: x---y\n", {"a: ---\nb: x---y\n"}},
      {"indented dashes do not split", "a: |\n  ---\n  x\n", {"a: |\n  ---\n  x\n"}},
  };
  for (const auto& tc : cases) {
    auto docs = SplitYamlDocuments(tc.text);
    ASSERT_TRUE(docs.ok()) << tc.name << ": " << docs.error().text();
    EXPECT_EQ(*docs, tc.docs) << tc.name;
  }
}

TEST(YamlSplit, BadSeparatorIsAReadError) {
  // What follows the three dashes, without leading blanks, must be empty or a comment; otherwise
  // it is quoted in the error. "----" therefore complains about the fourth dash, and "--- b: 2"
  // about "b: 2".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 1\n---x\nb: 2\n", "invalid Yaml document separator: x"},
      {"a: 1\n--- b: 2\n", "invalid Yaml document separator: b: 2"},
      {"----\n", "invalid Yaml document separator: -"},
  };
  for (const auto& [text, want] : cases) {
    auto docs = SplitYamlDocuments(text);
    ASSERT_FALSE(docs.ok()) << text;
    EXPECT_EQ(docs.error().text(), want);
  }
  // The reader hands out the documents before the bad separator first.
  YamlReader r("a: 1\n---\nb: 2\n---x\n");
  auto first = r.Next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, "a: 1\n");
  // The document "b: 2" is lost with the bad separator that ends it: this call returns the error,
  // not the text.
  auto second = r.Next();
  ASSERT_FALSE(second.ok());
  // After the error the reader reports its end, a good result that holds no document, so a loop
  // that goes on after an error still finishes.
  auto after = r.Next();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

// The value of key "v" in a one-line document "v: <text>".
Result<json> ValueOf(const std::string& text) {
  // The wrapping puts the text in value position. Empty text leaves a key without a value, which
  // reads as null.
  auto j = YamlToJson("v: " + text + "\n");
  if (!j.ok()) return j.error();
  return (*j)["v"];
}

TEST(YamlToJson, PlainScalarsResolveTheYaml11Way) {
  // Integers are tried before floats, and text is what remains. 017 is octal, 1*8+7 = 15; 08 is
  // not valid octal and ends up as the float 8.0. 12345678901234567890 is past the signed 64-bit
  // maximum and becomes a float, while 1e400 is past what a double holds and stays text.
  // Underscores are dropped inside integers. Quotes, !!str and an unknown tag keep a scalar as
  // text; !!int, !!float and !!bool convert it.
  const std::vector<std::pair<std::string, json>> cases = {
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"y", true},
      {"Y", true},
      {"on", true},
      {"On", true},
      {"true", true},
      {"no", false},
      {"n", false},
      {"off", false},
      {"OFF", false},
      {"False", false},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"", nullptr},
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+12", 12},
      {"-7", -7},
      {"0x1F", 31},
      {"-0x1F", -31},
      {"0o17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"-0b101", -5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", json(std::numeric_limits<std::int64_t>::min())},
      {"12345678901234567890", 12345678901234567890.0},
      {"99999999999999999999", 1e20},
      {"08", 8.0},
      {"1e3", 1000.0},
      {"1.5", 1.5},
      {"-1.5e-3", -0.0015},
      {".5", 0.5},
      {"+.5", 0.5},
      {"1.", 1.0},
      // texts
      {"yess", "yess"},
      {"ony", "ony"},
      {"0x", "0x"},
      {"1.2.3", "1.2.3"},
      {"2024-01-02", "2024-01-02"},
      {"1e400", "1e400"},
      {"._5", "._5"},
      {".foo", ".foo"},
      {"-x", "-x"},
      {"0xG", "0xG"},
      {"1:2", "1:2"},
      {"hello world", "hello world"},
      {"<<", "<<"},
      // quoted and tagged scalars stay text
      {"\"yes\"", "yes"},
      {"'on'", "on"},
      {"\"0x1F\"", "0x1F"},
      {"'~'", "~"},
      {"\"\"", ""},
      {"!!str 123", "123"},
      {"!!str yes", "yes"},
      {"!custom 5", "5"},
      {"!!int 12", 12},
      {"!!float 3", 3.0},
      {"!!bool on", true},
  };
  for (const auto& [text, want] : cases) {
    auto got = ValueOf(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_EQ(*got, want) << "v: " << text << " gave " << got->dump();
    // The comparison above treats 8 and 8.0 as equal, so the type is checked separately to tell an
    // integer from a float.
    EXPECT_EQ(got->type(), want.type()) << "v: " << text << " gave " << got->dump();
  }
}

TEST(YamlToJson, InfinityAndNaNCannotBecomeJson) {
  // JSON has no form for these values. The message shows one normalized spelling, +Inf, -Inf or
  // NaN, however the input wrote it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".inf", "+Inf"}, {"+.Inf", "+Inf"}, {"-.inf", "-Inf"}, {".nan", "NaN"}, {".NAN", "NaN"}};
  for (const auto& [text, shown] : cases) {
    auto got = ValueOf(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), "error converting YAML to JSON: json: unsupported value: " + shown);
  }
  // Quoting makes it an ordinary text, which JSON can hold.
  EXPECT_EQ(*ValueOf("\".inf\""), ".inf");
}

TEST(YamlToJson, BlockScalarsKeepTheirText) {
  // The first line sets the indentation that is removed, so " b" keeps one blank. A plain | or >
  // ends in a single line break however many blank lines follow, |- drops that break and |+ keeps
  // the blank line too; > also joins its lines with a space.
  auto j = YamlToJson("lit: |\n  a\n   b\n\nfold: >\n  a\n  b\nstrip: |-\n  x\nkeep: |+\n  x\n\nlast: 1\n");
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ((*j)["lit"], "a\n b\n");
  EXPECT_EQ((*j)["fold"], "a b\n");
  EXPECT_EQ((*j)["strip"], "x");
  EXPECT_EQ((*j)["keep"], "x\n\n");
  EXPECT_EQ((*j)["last"], 1);
}

TEST(YamlToJson, KeysBecomeTexts) {
  // An unquoted key is resolved like a value first and then written out as text: yes turns into
  // "true", 0x10 into "16" and 1e6 into "1e+06". The quoted "2" is text from the start.
  auto j = YamlToJson("yes: a\n1: b\n0x10: c\n1.5: d\n\"2\": e\nnull_key: f\n1e6: g\n");
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ(*j, json::parse(R"({"true":"a","1":"b","16":"c","1.5":"d","2":"e","null_key":"f","1e+06":"g"})"));
  // Null has no text form as a key, and neither has a list, so both are errors rather than
  // invented names.
  auto null_key = YamlToJson("~: a\n");
  ASSERT_FALSE(null_key.ok());
  EXPECT_NE(null_key.error().text().find("unsupported map key"), std::string::npos);
  EXPECT_FALSE(YamlToJson("[a]: 1\n").ok());
}

TEST(YamlToJson, AnchorsAliasesAndMergeKeys) {
  const char* text = R"(base: &base
  a: 1
  b: 2
extra: &extra
  c: 3
  b: 9
one:
  <<: *base
  b: 20
many:
  <<: [*base, *extra]
list: &l [x, z]
again: *l
quoted:
  "<<": literal
)";
  auto j = YamlToJson(text);
  ASSERT_TRUE(j.ok()) << j.error().text();
  // The map's own b: 20 beats the merged b: 2. The parsed side stores 1 as unsigned and the
  // converted side as signed, but the comparison goes by value.
  EXPECT_EQ((*j)["one"], json::parse(R"({"a":1,"b":20})"));
  EXPECT_EQ((*j)["many"], json::parse(R"({"a":1,"b":2,"c":3})")) << "the earlier merged map wins";
  EXPECT_EQ((*j)["again"], json::parse(R"(["x","z"])"));
  // Only a plain << merges; in quotes it is a key like any other.
  EXPECT_EQ((*j)["quoted"], json::parse(R"({"<<":"literal"})"));
  EXPECT_FALSE(YamlToJson("a:\n  <<: 5\n").ok()) << "a merge needs maps";
}

TEST(YamlToJson, LaterDuplicateKeyWinsAndNothingIsAdded) {
  auto j = YamlToJson("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\ndata:\n  k: a\n  k: b\n");
  ASSERT_TRUE(j.ok()) << j.error().text();
  // The whole value is compared, so a default or extra field slipped in by the conversion would
  // fail here as well as a wrong duplicate.
  EXPECT_EQ(*j, json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"},"data":{"k":"b"}})"));
}

TEST(YamlToJson, JsonDocumentsAndTopLevelShapes) {
  EXPECT_EQ(*YamlToJson("{\"a\": [1, 2.5, \"x\", null, true]}"), json::parse(R"({"a":[1,2.5,"x",null,true]})"));
  EXPECT_EQ(*YamlToJson("- 1\n- two\n"), json::parse(R"([1,"two"])"));
  // Converted directly, empty text gives null, whereas the splitter would have dropped such a
  // document.
  EXPECT_EQ(*YamlToJson(""), json(nullptr));
  EXPECT_EQ(*YamlToJson("# only a comment\n"), json(nullptr));
}

TEST(YamlToJson, MalformedInputIsAnErrorNamingTheLine) {
  // In order: an unclosed list, a second mapping on one line, a list and a map at the same level,
  // an alias without an anchor, and a tab used as indentation.
  const std::vector<std::string> bad = {"a: [1, 2\n", "a: b: c\n", "a:\n  - x\n  y: 1\n", "a: *nope\n",
                                        "key: value\n\tbad: tab\n"};
  for (const auto& text : bad) {
    auto j = YamlToJson(text);
    ASSERT_FALSE(j.ok()) << text;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the prefix.
    EXPECT_EQ(j.error().text().rfind("error converting YAML to JSON: ", 0), 0u) << j.error().text();
  }
  EXPECT_NE(YamlToJson("a: 1\nb: [\n").error().text().find("line "), std::string::npos);
}

TEST(YamlToJson, AliasBombsAndDeepNestingEndInErrors) {
  // The first list holds 10 texts and each of the nine that follow names the one before it 10
  // times, so j would expand to 10^10 texts from less than 500 bytes of input. The conversion has
  // to give up on the count instead of building the value.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string name(1, c);
    bomb += name + ": &" + name + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    prev = name;
  }
  auto j = YamlToJson(bomb);
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().text().find("excessive aliasing"), std::string::npos) << j.error().text();

  // The brackets are balanced, so the depth alone can be the reason for the refusal.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_FALSE(YamlToJson(deep).ok());
}

// A quoted scalar that is never closed is refused, with the words and line a Kubernetes
// client uses (the line after the document's last), rather than read as one value that
// swallows the keys after it. Closed ones, and quotes that open no scalar, still read.
TEST(YamlToJson, AQuotedScalarNeverClosedIsAnError) {
  const std::string head = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: q\ndata:\n";
  const std::vector<std::pair<std::string, int>> refused = {
      {head + "  v: \"abc\n  w: x\n", 8},
      {head + "  v: 'abc\n  w: x\n", 8},
      {head + "  v: \"abc\n  w: x", 8},  // no final line break
      {head + "  v: &a \"abc\n  w: x\n\n\n", 10},
      {head + "  v: \"abc \\\"\n", 7},  // the quote is escaped
      {head + "  v: 'it''s\n", 7},      // so is this one
      {head + "  v: !!str \"abc\n  w: x\n", 8},
      {head + "  v: !!str &x\n    \"abc\n", 8},
      {"\"k: 1\nb: 2\n", 3},  // a key
      {"- a\n- \"abc\n- x\n", 4},
      {"a: \"x\"\nb: *nope\"\n", 0},  // an unknown alias: yaml-cpp's own error
  };
  for (const auto& [text, line] : refused) {
    auto j = YamlToJson(text);
    ASSERT_FALSE(j.ok()) << text << " gave " << j->dump();
    if (line > 0) {
      EXPECT_EQ(j.error().text(), "error converting YAML to JSON: yaml: line " + std::to_string(line) +
                                      ": found unexpected end of stream")
          << text;
    }
  }
  // These quotes either close properly or open nothing, because they stand inside a plain scalar,
  // a comment or a block scalar. One row starts with a UTF-8 byte order mark, which must not
  // become part of the key. The pairs in double braces build objects; the last row's plain strings
  // build an array.
  const std::vector<std::pair<std::string, json>> read = {
      {"v: \"a\\\"b\"\n", {{"v", "a\"b"}}},
      {"v: 'it''s'\n", {{"v", "it's"}}},
      {"v: it's plain\n", {{"v", "it's plain"}}},
      {"v: x\"y\n", {{"v", "x\"y"}}},
      {"v: \"x\" # \"a comment\n", {{"v", "x"}}},
      {"v: |\n  \"a block\n", {{"v", "\"a block\n"}}},
      {"v: &a \"multi\n  line\"\nw: *a\n", {{"v", "multi line"}, {"w", "multi line"}}},
      {"\xef\xbb\xbfv: \"x\"\n", {{"v", "x"}}},
      {"[\"a\", 'b']\n", {"a", "b"}},
  };
  for (const auto& [text, want] : read) {
    auto j = YamlToJson(text);
    ASSERT_TRUE(j.ok()) << text << ": " << j.error().text();
    EXPECT_EQ(*j, want) << text;
  }
}

// Nesting past the parser's limit is an error that says so, however deep the text goes;
// aliases cannot build more depth than the conversion allows, even when they refer to
// themselves.
TEST(YamlToJson, NestingBeyondTheLimitIsAClearError) {
  std::string block;
  // Each key is indented two blanks more than the one before it, which makes 600 nested maps
  // without a single bracket.
  for (int i = 0; i < 600; ++i) block += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  std::string flow_maps;
  for (int i = 0; i < 100000; ++i) flow_maps += "{a: ";
  // Some of these texts are also unclosed. The depth error must still be the one reported, so the
  // limit has to strike before the parser reaches the end of the text.
  const std::vector<std::pair<std::string, std::string>> too_deep = {
      {"100 KB of brackets", std::string(100000, '[')},
      {"closed brackets", std::string(500, '[') + std::string(500, ']')},
      {"flow maps", flow_maps},
      {"block maps", block},
      {"brackets in a manifest", "apiVersion: v1\nkind: ConfigMap\ndata:\n  x: " + std::string(100000, '[') + "\n"},
  };
  for (const auto& [name, text] : too_deep) {
    auto j = YamlToJson(text);
    ASSERT_FALSE(j.ok()) << name;
    EXPECT_EQ(j.error().text(), "error converting YAML to JSON: yaml: exceeded max depth of 499") << name;
  }
  // Exactly 499 levels pass while the 500 closed brackets above fail, which fixes the limit from
  // both sides.
  auto at_limit = YamlToJson(std::string(499, '[') + std::string(499, ']'));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();

  // Three anchors of 400 levels each, one inside the next: 1200 levels once expanded.
  std::string chain = "a: &a " + std::string(400, '[') + std::string(400, ']') + "\n";
  chain += "b: &b " + std::string(400, '[') + "*a" + std::string(400, ']') + "\n";
  chain += "c: " + std::string(400, '[') + "*b" + std::string(400, ']') + "\n";
  // Each anchor in the chain stays below the parser's 499, so the parser accepts the text and the
  // conversion must count the depth as it follows aliases. Its message carries no number, which
  // tells the two limits apart. The other two texts contain themselves and would expand without
  // end.
  for (const std::string& text : {chain, std::string("a: &a [*a]\n"), std::string("a: &a\n  b: *a\n")}) {
    auto j = YamlToJson(text);
    ASSERT_FALSE(j.ok()) << text.substr(0, 40);
    EXPECT_EQ(j.error().text(), "error converting YAML to JSON: yaml: exceeded max depth") << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace enactor::kube

namespace enactor::kube {
namespace {

// Damaged manifests (bytes flipped, cut, or YAML punctuation inserted) must come back
// as a value or an error, never as a crash or an exception.
TEST(YamlRobustness, DamagedManifestsNeverCrash) {
  // The seed packs an anchor, an alias, a merge key, flow and block styles, quotes and a separator
  // into two documents, so that small edits reach many paths of the parser.
  const std::string seed =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  labels: &l {app: web}\n"
      "spec:\n  replicas: 3\n  template:\n    metadata: {labels: *l}\n    spec:\n      containers:\n"
      "      - name: web\n        image: \"r/web:1\"\n        args: [\"--a\", '--b', 0x1F, yes]\n"
      "        env:\n        - {name: X, value: |\n            multi\n            line}\n---\n"
      "kind: ConfigMap\ndata:\n  <<: {a: 1}\n  k: >-\n    folded\n";
  const std::string punctuation = "-:[]{}&*!|>'\"%@`#,?\n\t ~\\";
  // With a fixed seed the generator gives the same sequence on every run, so a failing text can be
  // produced again.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, meaning the end of the text. That is valid for insert and
      // resize, but there is no character there to erase or overwrite, hence the guards in those
      // cases. The + 1 also avoids a remainder by zero once a cut has emptied the text.
      size_t pos = rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0:
          text.insert(pos, 1, punctuation[rng() % punctuation.size()]);
          break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1 + rng() % 8);
          break;
        case 2:
          if (pos < text.size()) text[pos] = static_cast<char>(rng() % 256);
          break;
        case 3:
          // The position is at most the current size, so this only cuts.
          text.resize(pos);
          break;
      }
    }
    auto docs = SplitYamlDocuments(text);
    // An error is an acceptable outcome for damaged text. An exception from the splitter or the
    // converter is not caught here and fails the test.
    if (!docs.ok()) continue;
    for (const auto& d : *docs) {
      auto j = YamlToJson(d);
      if (j.ok()) {
        // Overwritten bytes can leave invalid UTF-8 in a text, and dump throws on that by default.
        // The replace handler substitutes those bytes, so a throw here points to a broken value
        // and not to the damaged input.
        EXPECT_NO_THROW((void)j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << d;
      }
    }
  }
}

}  // namespace
}  // namespace enactor::kube
