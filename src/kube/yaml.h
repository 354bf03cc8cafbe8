// Multi-document YAML reading and YAML-to-JSON conversion for manifests.
//
// Splitting: a line that begins with "---" ends a document; only blanks or a comment may
// follow the dashes on that line, anything else is a read error. Documents that hold
// nothing (blank, comments only, or null) are skipped.
//
// Conversion gives the JSON a Kubernetes client sends for the same document: plain
// scalars are resolved the YAML 1.1 way (yes/no/on/off/y/n are booleans, 0x1F, 0o17, 017
// and 0b101 integers, 1_000 is 1000, integers beyond the signed 64-bit range become
// floating point numbers, ~ and null are null, .inf/.nan are floats, which
// JSON cannot hold), quoted and block scalars stay text, aliases and "<<" merge keys are
// expanded, map keys become texts (true, 31, ...), and a later duplicate key wins.
// Nothing is added or defaulted.
//
// Hostile text ends in an error: nesting deeper than the parser allows ("yaml: exceeded
// max depth of 499"), aliases that expand past 1000 levels or far beyond the document's
// size, and a quoted scalar that is never closed ("yaml: line N: found unexpected end of
// stream", N being the line after the last, as a Kubernetes client reports it).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace enactor::kube {

// Reads documents one at a time from a multi-document text.
class YamlReader {
 public:
  explicit YamlReader(std::string_view text) : text_(text) {}

  // The next non-empty document's text; nullopt at the end; an Error for a bad separator.
  Result<std::optional<std::string>> Next();

  // 1-based number of the document Next returned last (counting skipped empty ones).
  int document_number() const { return doc_number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int doc_number_ = 0;
};

// Every non-empty document of `text`, in order.
Result<std::vector<std::string>> SplitYamlDocuments(std::string_view text);

// True when the document holds no value (blank, comments only, "~" or "null").
bool IsEmptyYamlDocument(std::string_view document);

// Converts one YAML document to JSON. Error texts read "error converting YAML to JSON: ...".
Result<nlohmann::json> YamlToJson(std::string_view document);

}  // namespace enactor::kube
