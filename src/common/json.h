// JSON helpers on nlohmann: parsing into values (integers kept exact), the compact
// encoding the Stratum server and its other clients expect (generic map keys sorted by
// byte, record members in declared order via ordered_json, "<" ">" "&" U+2028 U+2029
// escaped, shortest round-trip numbers), and the %v rendering of generic values.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace enactor::json {

// Arrays and objects nested deeper than this are refused, as the platform's own decoder
// refuses them.
inline constexpr int kMaxDepth = 10000;

// Detail on the error for a document nested deeper than kMaxDepth: the 1-based offset of
// the bracket that went one level too deep.
struct DepthExceeded {
  size_t offset;
};

// Detail on the error for malformed JSON: the 0-based index of the byte where the fault
// begins, or the input's size when the input ends too early.
struct SyntaxErrorAt {
  size_t index;
};

// Parses one JSON value; trailing data other than white space is an error.
// Strings are read as the platform's decoder reads them: a byte that starts no valid UTF-8
// sequence, and a \u escape of a surrogate that is not half of an escaped pair, each
// become U+FFFD. Error texts: "unexpected end of JSON input", "invalid character 'x' at
// offset N" (N is 1-based and names where the fault begins; both with SyntaxErrorAt as
// detail), "exceeded max depth of 10000 at offset N" (with DepthExceeded as detail).
// The functions below do not recurse per level of nesting, so values of any depth are
// safe to read, write and compare.
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

class EncodeMemo;

// What Parse(text) gives, built from the nodes of `reuse` where it can: the members,
// elements and strings of `reuse` that the text holds again are kept (a newer version of a
// document read before costs few new nodes). With `memo`, an object in an array of `reuse`
// that the text holds again exactly as `memo` last wrote it (the same object, the same bytes,
// which read back as that object) is stepped over without reading it. Errors as Parse's.
Result<nlohmann::json> ParseReusing(std::string_view text, nlohmann::json reuse, EncodeMemo* memo = nullptr);

// True when both hold the same value with the same kinds throughout: unsigned, signed and
// floating numbers told apart, the sign of a zero kept, members in the same order.
bool Identical(const nlohmann::json& a, const nlohmann::json& b);
bool Identical(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Compact encoding. With `html_escape`, "<", ">" and "&" become \u003c \u003e \u0026.
// Invalid UTF-8 is written as U+FFFD. No line feed is added.
std::string Encode(const nlohmann::json& value, bool html_escape = true);
std::string Encode(const nlohmann::ordered_json& value, bool html_escape = true);

// What Encode wrote for the objects inside arrays of a document, so that writing a later
// version of it copies the text of the objects it holds unchanged (the elements of a long
// list of which a write changes a few). Forgets what the last document it wrote no longer
// holds. One document at a time (writes are serialised).
class EncodeMemo {
 public:
  EncodeMemo();
  ~EncodeMemo();
  EncodeMemo(const EncodeMemo&) = delete;
  EncodeMemo& operator=(const EncodeMemo&) = delete;

  struct Impl;

 private:
  friend void EncodeAppend(std::string& out, const nlohmann::json& value, EncodeMemo* memo, bool html_escape);
  friend Result<nlohmann::json> ParseReusing(std::string_view text, nlohmann::json reuse, EncodeMemo* memo);
  std::unique_ptr<Impl> impl_;
};

// Encode(value), the same text, taking from and adding to `memo`.
std::string Encode(const nlohmann::json& value, EncodeMemo& memo, bool html_escape = true);
// The same text appended to `out` (through `memo` unless it is null).
void EncodeAppend(std::string& out, const nlohmann::json& value, EncodeMemo* memo, bool html_escape = true);

// Indented encoding (two spaces by default), keys as Encode writes them.
std::string EncodeIndent(const nlohmann::json& value, std::string_view indent = "  ");

// The %v rendering of a generic value: map[k:v ...] with sorted keys, [a b], <nil>.
std::string GoValue(const nlohmann::json& value);

// The %#v rendering of a generic value: map[string]interface {}{"k":1}, []interface {}{"a"},
// quoted strings, interface {}(nil) for null.
std::string GoSharpValue(const nlohmann::json& value);

// %T of a generic value as a decoder of untyped JSON holds it: "string", "float64", "bool",
// "[]interface {}", "map[string]interface {}", "<nil>".
std::string GoTypeName(const nlohmann::json& value);

// The JSON kind as the platform's decoder names it in errors: "string", "number",
// "object", "array", "bool", "null".
std::string KindName(const nlohmann::json& value);

}  // namespace enactor::json
