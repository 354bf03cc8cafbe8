// kube-sim's protobuf body decoder: malformed or foreign bodies are errors that say why,
// never a crash or a read past the end.
#include "fakes/kube/protobuf_body.h"

#include <gtest/gtest.h>

#include <string>

namespace enactor::fakes {
namespace {

using namespace std::string_literals;

// A length-delimited field (short lengths only).
std::string Bytes(int number, const std::string& value) {
  // The tag is one byte: field 1 gives 0x0a and field 11 gives 0x5a. Numbers above 15 or values
  // over 127 bytes would need a second varint byte, which is not written here.
  return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(value.size()) + value;
}

std::string Envelope(const std::string& api_version, const std::string& kind, const std::string& raw) {
  // The s suffix keeps the NUL as the fourth byte of the magic; a plain literal would stop before
  // it.
  return "k8s\0"s + Bytes(1, Bytes(1, api_version) + Bytes(2, kind)) + Bytes(2, raw);
}

TEST(ProtobufBody, ConfigMapWithLabels) {
  // Field 11 is a map, so each label is a nested entry with its key in field 1 and its value in
  // field 2.
  std::string meta = Bytes(1, "cm") + Bytes(3, "ns") + Bytes(11, Bytes(1, "app") + Bytes(2, "x"));
  std::string raw = Bytes(1, meta) + Bytes(2, Bytes(1, "k") + Bytes(2, "v"));
  auto obj = DecodeProtobufObject(Envelope("v1", "ConfigMap", raw));
  ASSERT_TRUE(obj.ok()) << obj.error().text();
  EXPECT_EQ((*obj)["kind"], "ConfigMap");
  EXPECT_EQ((*obj)["metadata"]["name"], "cm");
  EXPECT_EQ((*obj)["metadata"]["namespace"], "ns");
  EXPECT_EQ((*obj)["metadata"]["labels"]["app"], "x");
  EXPECT_EQ((*obj)["data"]["k"], "v");
}

TEST(ProtobufBody, MalformedAndForeignBodiesAreErrors) {
  struct Case {
    const char* name;
    std::string body;
    const char* says;
  };
  // After the magic, 0x0a opens field 1 as length-delimited: 0x80 then promises another length
  // byte that is absent, and 0x7f claims 127 bytes that are absent. Eleven 0xff bytes exceed the
  // ten a 64-bit varint may take. The "ab" stands apart because \x05 would otherwise absorb it as
  // hex digits.
  const Case cases[] = {
      {"empty", "", "magic"},
      {"JSON", R"({"kind":"ConfigMap"})", "magic"},
      {"truncated varint", "k8s\0\x0a\x80"s, "truncated varint"},
      {"length past the end", "k8s\0\x0a\x7f"s, "past the end"},
      {"endless varint", "k8s\0\x08"s + std::string(11, '\xff'), "varint"},
      {"group wire type", "k8s\0\x0b"s, "wire type"},
      {"no object", "k8s\0"s + Bytes(1, Bytes(1, "v1") + Bytes(2, "ConfigMap")), "no object"},
      {"another kind", Envelope("apps/v1", "Deployment", ""), "apps/v1 Deployment"},
      {"broken object",
       Envelope("v1", "Secret",
                "\x0a\x05"
                "ab"),
       "past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = DecodeProtobufObject(c.body);
    ASSERT_FALSE(obj.ok());
    EXPECT_NE(obj.error().text().find(c.says), std::string::npos) << obj.error().text();
  }
}

}  // namespace
}  // namespace enactor::fakes
