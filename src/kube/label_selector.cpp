/*
 * Checks label selector syntax without contacting the API server. ValidateLabelSelector bounds the
 * length, has SplitRequirements cut the text at its top-level commas, and passes each piece to
 * ValidRequirement, which finds the operator and checks both sides with IsKey and IsValue or
 * IsInt64Value. The pieces are views into the caller's text, so nothing is copied.
 */
#include "kube/label_selector.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/strings.h"

namespace enactor::kube {

namespace {

constexpr size_t kMaxSelectorBytes = 4096;

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

// A name: 1 to 63 of letters, digits, "-", "_", ".", beginning and ending alphanumeric.
bool IsName(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    if (!NameChar(c)) return false;
  }
  return std::isalnum(static_cast<unsigned char>(s.front())) && std::isalnum(static_cast<unsigned char>(s.back()));
}

bool IsKey(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return IsName(s);
  // With "a.b/tier" the prefix is "a.b" and the name "tier"; a second slash lands in the name,
  // where IsName refuses it.
  std::string_view prefix = s.substr(0, slash);
  if (prefix.empty() || prefix.size() > 253) return false;
  for (char c : prefix) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return IsName(s.substr(slash + 1));
}

bool IsValue(std::string_view s) { return s.empty() || IsName(s); }

// Digits only (a label value has no sign) and within the 64-bit range.
bool IsInt64Value(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  constexpr std::string_view kMax = "9223372036854775807";
  // With leading zeros gone, digit strings of equal length compare as text just as they do as
  // numbers.
  return s.size() < kMax.size() || (s.size() == kMax.size() && s <= kMax);
}

// Splits on commas outside parentheses; false when the parentheses do not pair up.
bool SplitRequirements(std::string_view s, std::vector<std::string_view>* out) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      // Nested parentheses are refused too, so depth is 0 or 1.
      if (++depth > 1) return false;
    } else if (s[i] == ')') {
      if (--depth < 0) return false;
    } else if (s[i] == ',' && depth == 0) {
      out->push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so "a," yields "a" and "", and ValidRequirement
  // refuses the second.
  out->push_back(s.substr(start));
  return depth == 0;
}

bool ValidRequirement(std::string_view r) {
  r = Trim(r);
  if (r.empty()) return false;
  if (r.front() == '!') return IsKey(Trim(r.substr(1)));
  // Longer operators come first: trying "=" first would split "a==b" into "a" and "=b". "a>=5"
  // fails here because its key would be "a>".
  for (std::string_view op : {"!=", "==", "="}) {
    auto at = r.find(op);
    if (at != std::string_view::npos) {
      return IsKey(Trim(r.substr(0, at))) && IsValue(Trim(r.substr(at + op.size())));
    }
  }
  // Greater and less than: the value is a label value that is also a 64-bit integer.
  if (auto at = r.find_first_of("<>"); at != std::string_view::npos) {
    return IsKey(Trim(r.substr(0, at))) && IsInt64Value(Trim(r.substr(at + 1)));
  }
  auto open = r.find('(');
  if (open == std::string_view::npos) return IsKey(r);  // exists
  if (r.back() != ')') return false;
  std::string_view head = Trim(r.substr(0, open));
  auto space = head.find_last_of(" \t");
  if (space == std::string_view::npos) return false;
  std::string_view op = head.substr(space + 1);
  if (op != "in" && op != "notin") return false;
  if (!IsKey(Trim(head.substr(0, space)))) return false;
  // The check for a closing ")" keeps this length from wrapping below zero. For "shard in (a,b)"
  // it is 14 - 9 - 2 = 3, giving "a,b". Empty parentheses pass as one empty value.
  std::string_view values = r.substr(open + 1, r.size() - open - 2);
  size_t start = 0;
  while (true) {
    auto comma = values.find(',', start);
    if (!IsValue(
            Trim(values.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)))) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

Status ValidateLabelSelector(std::string_view selector) {
  if (selector.size() > kMaxSelectorBytes) {
    return Error(fmt::format("label selector is longer than {} bytes", kMaxSelectorBytes));
  }
  // A blank selector must return here, or its single empty requirement would be refused.
  if (Trim(selector).empty()) return OkStatus();
  std::vector<std::string_view> requirements;
  if (!SplitRequirements(selector, &requirements)) {
    return Error(fmt::format("label selector \"{}\": unbalanced parentheses", selector));
  }
  for (auto r : requirements) {
    if (!ValidRequirement(r)) {
      return Error(fmt::format("label selector \"{}\": invalid requirement \"{}\"", selector, Trim(r)));
    }
  }
  return OkStatus();
}

}  // namespace enactor::kube
