/*
 * Compares two versions of an entity document and reports which rules the step from one to the
 * other breaks, as pairs of rule name and detail text. CheckWrite runs the rules in turn and
 * collects their findings; WriterOf tells from the same two documents which part of the enactor's
 * status section changed. Both read the documents through At, which turns a missing path into
 * null, so absent sections need no separate handling. No state is kept between calls, so the
 * caller must supply both versions each time.
 */
#include "history_checks.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

namespace stratumfake {
namespace {

using json = nlohmann::json;

// Returns a reference into `doc`, or to a shared null when a step is missing or its parent is no
// object. A missing key and a stored null therefore look alike, and the result must not outlive
// `doc`.
const json& At(const json& doc, std::initializer_list<const char*> path) {
  static const json null;
  const json* at = &doc;
  for (const char* key : path) {
    if (!at->is_object()) return null;
    auto it = at->find(key);
    if (it == at->end()) return null;
    at = &*it;
  }
  return *at;
}

// The document without the sections the enactor owns.
json OthersOf(const json& doc) {
  json d = doc;
  if (d.is_object() && d.contains("spec") && d["spec"].is_object()) d["spec"].erase("enactor");
  if (d.is_object() && d.contains("status") && d["status"].is_object()) d["status"].erase("enactor");
  return d;
}

// A missing or non-integer sequence reads as 0, so a write that removes it after 5 counts as going
// from 5 to 0.
long SequenceOf(const json& doc) {
  const json& s = At(doc, {"status", "enactor", "lastAppliedSequence"});
  return s.is_number_integer() ? s.get<long>() : 0;
}

// Records of `set` (an array of objects, or null) counted by their text.
std::map<std::string, int> Counts(const json& set) {
  // Object keys are kept sorted, so records that differ only in key order have the same text and
  // count as equal.
  std::map<std::string, int> out;
  if (!set.is_array()) return out;
  for (const auto& r : set) ++out[r.dump()];
  return out;
}

// What the outcomes of `doc` break: an operation without retryUntilSuccess with two outcomes,
// or one at or below the last applied sequence (and above `base_sequence`) with none while the
// window still holds every outcome.
std::vector<std::pair<std::string, std::string>> OutcomeProblems(const json& doc, long base_sequence,
                                                                 const HistoryOptions& options) {
  std::vector<std::pair<std::string, std::string>> out;
  long now = SequenceOf(doc);
  const json& outcomes = At(doc, {"status", "enactor", "operations"});
  std::map<long, int> seen;
  if (outcomes.is_array()) {
    for (const auto& o : outcomes) {
      if (o.is_object() && o.contains("sequence") && o["sequence"].is_number_integer())
        ++seen[o["sequence"].get<long>()];
    }
  }
  size_t held = outcomes.is_array() ? outcomes.size() : 0;
  const json& ops = At(doc, {"spec", "enactor", "operations"});
  if (!ops.is_array()) return out;
  for (const auto& op : ops) {
    if (!op.is_object() || !op.contains("sequence") || !op["sequence"].is_number_integer()) continue;
    if (op.value("retryUntilSuccess", false)) continue;  // each retry records an outcome of its own
    long seq = op["sequence"].get<long>();
    int n = seen.count(seq) ? seen[seq] : 0;
    std::string name = op.value("name", "");
    if (n > 1)
      out.emplace_back("duplicate-outcome", fmt::format("operation [{}] sequence {} has {} outcomes", name, seq, n));
    // With base 3 and last applied 5, sequences 4 and 5 need an outcome; 3 and 6 do not. Once the
    // window is full, an older outcome may have been pushed out, so its absence proves nothing.
    if (n == 0 && seq > base_sequence && seq <= now && held < options.outcome_window) {
      out.emplace_back(
          "missing-outcome",
          fmt::format("operation [{}] sequence {} <= lastAppliedSequence {} has no outcome", name, seq, now));
    }
  }
  return out;
}

}  // namespace

// The first difference found decides: a write that changes both `operations` and `errorSet` is
// "status".
std::string WriterOf(const json& before, const json& after) {
  const json& b = At(before, {"status", "enactor"});
  const json& a = At(after, {"status", "enactor"});
  for (const char* key : {"operations", "lastAppliedSequence", "lastAppliedTimestamp", "retrySet"}) {
    if (At(b, {key}) != At(a, {key})) return "status";
  }
  if (At(b, {"errorSet"}) != At(a, {"errorSet"})) return "errorSet";
  if (At(b, {"eventSet"}) != At(a, {"eventSet"})) return "eventSet";
  if (At(b, {"version"}) != At(a, {"version"})) return "version";
  // Reached when the section appeared or vanished without a change in the keys above, such as an
  // empty object being added.
  if (b.is_null() != a.is_null()) return "status";
  return "none";
}

std::vector<std::pair<std::string, std::string>> CheckWrite(const json& before, const json& after,
                                                            std::size_t after_bytes, const std::string& after_text,
                                                            long base_sequence, const HistoryOptions& options) {
  std::vector<std::pair<std::string, std::string>> out;
  if (OthersOf(before) != OthersOf(after)) {
    out.emplace_back("foreign-section", "a section another component owns changed");
  }
  long was = SequenceOf(before), now = SequenceOf(after);
  if (now < was) out.emplace_back("sequence-down", fmt::format("lastAppliedSequence {} -> {}", was, now));

  // Problems the earlier version already had are not blamed on this write. They are matched by
  // name and detail, so two outcomes growing to three is reported again.
  auto before_problems = OutcomeProblems(before, base_sequence, options);
  for (auto& p : OutcomeProblems(after, base_sequence, options)) {
    bool old = false;
    for (const auto& q : before_problems) old |= q == p;
    if (!old) out.push_back(std::move(p));
  }
  for (const char* set : {"errorSet", "eventSet"}) {
    auto b = Counts(At(before, {"status", "enactor", set}));
    for (const auto& [text, n] : Counts(At(after, {"status", "enactor", set}))) {
      int had = b.count(text) ? b[text] : 0;
      // Only growth counts: going from 1 copy to 2 is reported, while 2 staying 2 or 3 falling to
      // 2 is not.
      if (n > 1 && n > had) out.emplace_back("duplicate-record", fmt::format("{} holds {} times: {}", set, n, text));
    }
  }
  if (after_text.find("***") != std::string::npos) out.emplace_back("redaction", "the placeholder \"***\" was written");
  for (const auto& s : options.secrets) {
    // An empty string is found in every text, so an empty secret would flag each write.
    if (!s.empty() && after_text.find(s) != std::string::npos)
      out.emplace_back("redaction", "a secret value was written");
  }
  // A document of exactly the maximum size passes.
  if (after_bytes > options.max_document_bytes) {
    out.emplace_back("size", fmt::format("{} bytes > {}", after_bytes, options.max_document_bytes));
  }
  return out;
}

}  // namespace stratumfake
