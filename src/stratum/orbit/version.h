// Version texts and version constraints of the Stratum API ("37.2", ">= 31", "< 37.2").
// A version is dot-separated numbers, optionally "v" first, an optional pre-release part
// and optional build metadata; missing numbers count as 0, so 37.2 equals 37.2.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orbit {

class Version {
 public:
  // Error "Malformed version: <text>" when the text is not a version.
  static enactor::Result<Version> Parse(std::string_view text);

  // <0, 0, >0. Numbers first (missing ones are 0), then pre-release (lower than none).
  int Compare(const Version& other) const;
  bool operator==(const Version& o) const { return Compare(o) == 0; }
  bool operator<(const Version& o) const { return Compare(o) < 0; }

  const std::vector<std::int64_t>& segments() const { return segments_; }
  const std::string& prerelease() const { return pre_; }
  // The text as it was given.
  const std::string& original() const { return original_; }

 private:
  std::vector<std::int64_t> segments_;
  std::string pre_;
  std::string metadata_;
  std::string original_;
};

// A comma-separated list of clauses ("=", "!=", ">", "<", ">=", "<=", "~>"); all must hold.
class Constraints {
 public:
  // Error "Malformed constraint: <clause>" for a clause that does not parse.
  static enactor::Result<Constraints> Parse(std::string_view text);
  bool Check(const Version& v) const;
  const std::string& text() const { return text_; }

 private:
  struct Clause {
    std::string op;
    Version version;
  };
  std::vector<Clause> clauses_;
  std::string text_;
};

}  // namespace orbit
