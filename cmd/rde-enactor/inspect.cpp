/*
 * Runs the inspect subcommand: it gathers what the cluster and the Stratum server hold about one
 * RDEEnactor and prints it as text or JSON. RunSubcommand parses the arguments and calls Inspect,
 * which reads the object, its credentials and its RDE in turn and collects everything in one JSON
 * report, with a plan of the next pass if asked. Inspect also hands back the credential values it
 * used, because error texts and report fields may quote them. The order at the end matters: the
 * forms of those values are computed first, then the report is masked and cut, and only then is it
 * rendered. A failure at any step of Inspect travels back as an error text, which is masked in the
 * same way.
 */
#include "inspect.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/v1alpha1/rdeenactor.h"
#include "common/context.h"
#include "common/gofmt.h"
#include "common/http/ca_bundle.h"
#include "common/log/leveled.h"
#include "common/redact.h"
#include "common/release.h"
#include "common/time.h"
#include "controllers/client.h"
#include "controllers/enactor_status.h"
#include "controllers/inventory.h"
#include "controllers/operations.h"
#include "controllers/rdeenactor_controller.h"
#include "enactor/status_writeback.h"
#include "kube/api_error.h"
#include "kube/rest_config.h"
#include "kube/runtime/client_set.h"
#include "plan.h"
#include "rde/types.h"
#include "stratum/orbit/log/sdk_log.h"
#include "stratum/orbit/lookup.h"
#include "stratum/orbit/stratum_client.h"
#include "stratum/sdk/session.h"

namespace enactor::cmd {
namespace {

using nlohmann::json;

// Texts are cut as the Events cut them: an operation's output at 512 bytes (as inside an
// Event message), every other text at the condition and Event message limit, with a note of
// the whole length. Error texts are cut where they are made.
constexpr std::size_t kOutputLimit = 512;
// Bound to the controller's own constant, so the report's limit follows when the controller's
// changes.
constexpr std::size_t kTextLimit = controllers::kConditionMessageLimit;

// URL credentials are redacted before the cut. The other way round, the cut could fall inside a
// URL and leave part of a credential in a shape the redaction no longer recognises.
std::string Cut(std::string_view text, std::size_t limit = kTextLimit) {
  return controllers::CutWhole(RedactUrlCredentials(text), limit);
}

// The forms a credential value takes in texts from outside: as it is, JSON-escaped (once and
// twice, with non-ASCII as it is and as \u escapes), percent-encoded (upper- and lower-case
// hex) and in base64 (a Secret's data).
std::vector<std::string> SecretForms(const std::vector<std::string>& secrets) {
  // For a purely alphanumeric value the JSON and percent forms equal the value itself and are
  // dropped as duplicates, which leaves two forms: the value and its base64.
  std::vector<std::string> forms;
  // The list is searched linearly for duplicates, which is enough for the handful of forms two
  // credentials give. Forms under four bytes are refused for the same reason as short secrets:
  // masking them would blot out ordinary text.
  auto add = [&forms](std::string f) {
    if (f.size() >= 4 && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
  };
  // Dumps the value as a JSON string and strips the surrounding quotes. Applied twice it gives the
  // form found in JSON embedded in JSON: a"bc becomes a\"bc, then a\\\"bc. The replace handler
  // keeps dump from throwing on bytes that are not UTF-8.
  auto escaped = [](const std::string& v, bool ascii) {
    std::string d = json(v).dump(-1, ' ', ascii, json::error_handler_t::replace);
    return d.substr(1, d.size() - 2);
  };
  // Leaves the URI unreserved characters as they are and writes each other byte as two hex digits:
  // p/ss gives p%2Fss with the upper-case table and p%2fss with the lower-case one. The loop
  // variable is unsigned because isalnum and the shift need a value from 0 to 255.
  auto percent = [](const std::string& v, const char* hex) {
    std::string out;
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;  // too short to tell from ordinary text
    add(s);
    for (bool ascii : {false, true}) {
      add(escaped(s, ascii));
      add(escaped(escaped(s, ascii), ascii));
    }
    add(percent(s, "0123456789ABCDEF"));
    add(percent(s, "0123456789abcdef"));
    add(kube::EncodeBase64(s));
  }
  // The longest first, so that a form is masked whole rather than a shorter one inside it.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return forms;
}

// Replaces every occurrence of `forms` in `text`.
std::string Mask(std::string text, const std::vector<std::string>& forms) {
  // Relies on SecretForms having sorted the list by falling length. The search resumes three bytes
  // after the match, just past the asterisks, so the replacement is not searched again and the
  // loop ends.
  for (const auto& f : forms) {
    for (std::size_t pos = text.find(f); pos != std::string::npos; pos = text.find(f, pos + 3)) {
      text.replace(pos, f.size(), "***");
    }
  }
  return text;
}

// Every text of a report from outside, in place: credential values masked first, then URL
// credentials, then cut (an operation's output at kOutputLimit). Keys of free JSON too.
void FinishTexts(json& v, const std::vector<std::string>& forms, std::size_t limit = kTextLimit) {
  // Numbers, booleans and null match no branch and stay as they are. The limit argument only
  // affects a value that is itself a string; inside an object the key chooses the limit, and array
  // items fall back to kTextLimit.
  if (v.is_string()) {
    v = Cut(Mask(v.get<std::string>(), forms), limit);
  } else if (v.is_array()) {
    for (auto& item : v) FinishTexts(item, forms);
  } else if (v.is_object()) {
    // The object is rebuilt because a key cannot be changed in place. Should two keys become equal
    // once masked and cut, the later one replaces the earlier.
    json out = json::object();
    for (auto& [key, item] : v.items()) {
      FinishTexts(item, forms, key == "output" ? kOutputLimit : kTextLimit);
      // The key goes through the same mask and cut as the values, since free JSON such as
      // additionalDetails can carry outside text in its keys.
      out[Cut(Mask(key, forms))] = std::move(item);
    }
    v = std::move(out);
  }
}

// `text` as it may go to a terminal: control characters (C0 with NUL, CR and ESC, DEL, C1),
// the Unicode line and paragraph separators and the bidirectional overrides escaped (\n, \r,
// \t, \xHH, \uHHHH), and bytes that are not UTF-8 as \xHH.
std::string Printable(std::string_view text) {
  // Walks the text one UTF-8 sequence at a time. Printable ASCII and ordinary non-ASCII characters
  // are copied unchanged; what could move the cursor, start a terminal sequence or reorder the
  // line is written out as a visible escape.
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](const char* fmt_text, unsigned v) { out += fmt::format(fmt::runtime(fmt_text), v); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        hex("\\x{:02x}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. Zero marks a byte that cannot start one: a
    // continuation byte (0x80 to 0xbf), or 0xc0 and 0xc1, which could only begin overlong forms.
    std::size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // Bytes from 0xf5 up pass the test for 0xe0 above and would count as three-byte leads, so they
    // are set back to invalid here.
    if (c >= 0xf5) len = 0;
    unsigned cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    // The length test comes before the loop, so a sequence cut off at the end of the text is not
    // read past its end.
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (valid &&
        ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))) {
      valid = false;  // overlong, beyond Unicode or a surrogate
    }
    // Only the first byte is consumed. The scan starts again at the very next one, so a valid
    // character right after a stray byte is still printed as itself.
    if (!valid) {
      hex("\\x{:02x}", c);
      ++i;
      continue;
    }
    bool control = (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
                   (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
    if (control) {
      hex("\\u{:04x}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// JSON text with DEL and the C1 controls, which JSON may carry raw, written as \u escapes.
std::string EscapeJsonControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Filled by CLI11 in RunSubcommand, which binds its options to these fields. A field keeps the
// initial value given here when its option is absent, so these are the effective defaults; the
// default_str texts there only feed the help and have to be kept in step.
struct InspectOptions {
  std::string target;
  std::string namespace_name;
  std::string output = "text";
  std::string kubeconfig;
  std::string context;
  bool stratum_insecure_skip_tls_verify = false;
  std::string stratum_ca_file;  // a PEM bundle trusted instead of the system's
  int timeout_seconds = 60;
  int verbosity = 0;
  bool plan = false;                    // dry runs of what the next pass would write
  std::string default_service_account;  // the controller's --default-service-account, for the plan
};

// A failure of the command: its text goes to standard error.
struct Failure {
  std::string text;
};

// An empty stamp stays empty, and one that cannot be parsed is passed through unchanged, so the
// report still shows what the RDE holds instead of failing on it.
std::string Stamp14ToRFC3339(const std::string& stamp) {
  if (stamp.empty()) return "";
  auto t = ParseStamp14(stamp);
  return t.ok() ? FormatRFC3339NanoUTC(*t) : stamp;
}

// The four columns shared by the operations, pending and retrySet rows. RenderText prints them
// through one formatter that looks up these same keys, so a renamed key has to change in both
// places.
json OperationRow(std::int32_t sequence, const std::string& verb, const std::string& value_type,
                  const std::string& name) {
  return {{"sequence", sequence}, {"verb", verb}, {"valueType", value_type}, {"name", name}};
}

// An absent list becomes an empty array rather than null, so the report has the same shape either
// way and RenderText can loop over it without a check.
json Records(const std::optional<std::vector<rde::BackendRecord>>& records) {
  json out = json::array();
  if (!records) return out;
  for (const auto& r : *records) {
    out.push_back({{"name", r.Name},
                   {"occurredAt", FormatRFC3339NanoUTC(r.OccurredAt)},
                   {"stratumResourceId", r.StratumResourceId},
                   {"stratumResourceName", r.StratumResourceName},
                   {"additionalDetails", r.AdditionalDetails}});
  }
  return out;
}

// Lets the error set and the event set, whose element types differ from BackendRecord, share
// Records. The elements are copied by conversion to BackendRecord, and an absent list stays
// absent.
template <class T>
std::optional<std::vector<rde::BackendRecord>> AsRecords(const std::optional<std::vector<T>>& v) {
  if (!v) return std::nullopt;
  return std::vector<rde::BackendRecord>(v->begin(), v->end());
}

// The RDEEnactor's own status as the cluster holds it.
json ClusterStatus(const json& obj) {
  auto it = obj.find("status");
  if (it == obj.end() || !it->is_object()) return json::object();
  return *it;
}

// The report of the entity's sections this program owns.
Result<json> EntityReport(const stratumswaggerclient_37_2::DefinedEntity& entity, TimePoint now) {
  json out = {{"id", entity.Id}, {"name", entity.Name}};
  const json& doc = entity.Entity;
  // Both pointers refer into entity.Entity and stay null when the section, or the object around
  // it, is missing. That keeps a missing section, which is normal, apart from one that is present
  // but cannot be decoded, which is an error.
  const json* status = nullptr;
  const json* spec = nullptr;
  if (doc.is_object()) {
    auto s = doc.find("status");
    if (s != doc.end() && s->is_object()) {
      auto e = s->find("enactor");
      if (e != s->end()) status = &*e;
    }
    auto p = doc.find("spec");
    if (p != doc.end() && p->is_object()) {
      auto e = p->find("enactor");
      if (e != p->end()) spec = &*e;
    }
  }
  // Without status.enactor this default value is what gets reported, so the fields below exist in
  // either case and hasStatus tells the two apart.
  rde::EnactorStatus st;
  out["hasStatus"] = status != nullptr;
  if (status) {
    auto decoded = rde::ConvertMapToEnactorStatus(*status);
    if (!decoded.ok()) {
      return Error(fmt::format("status.enactor of RDE [{}] cannot be read: {}", entity.Id, decoded.error().text()));
    }
    st = std::move(*decoded);
  }
  out["version"] = st.Version;
  out["lastAppliedSequence"] = st.LastAppliedSequence;
  out["lastAppliedTime"] = Stamp14ToRFC3339(st.LastAppliedTimestamp);

  json ops = json::array();
  for (const auto& op : st.Operations.value_or(std::vector<rde::OperationStatus>{})) {
    json row = OperationRow(op.Sequence, op.Verb, op.ValueType, op.Name);
    // Only the exact text "success" counts as success; any other output is reported as not
    // succeeded, with the text itself next to it.
    row["succeeded"] = op.Output == "success";
    row["output"] = op.Output;
    ops.push_back(std::move(row));
  }
  out["operations"] = std::move(ops);

  json pending = json::array();
  if (spec) {
    auto decoded = rde::ConvertMapToEnactorSpec(*spec);
    if (!decoded.ok()) {
      return Error(fmt::format("spec.enactor of RDE [{}] cannot be read: {}", entity.Id, decoded.error().text()));
    }
    auto list = decoded->Operations.value_or(std::vector<rde::OperationSpec>{});
    // The sort works on a decoded copy and is stable, so operations with equal sequences keep
    // their order in the document. With lastAppliedSequence 7 and operations 9, 7, 8, the pending
    // rows come out as 8, 9.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Sequence < b.Sequence; });
    for (const auto& op : list) {
      if (op.Sequence > st.LastAppliedSequence)
        pending.push_back(OperationRow(op.Sequence, op.Verb, op.ValueType, op.Name));
    }
  }
  out["pending"] = std::move(pending);

  json retry = json::array();
  for (const auto& e : st.RetrySet.value_or(std::vector<rde::FailedOperation>{})) {
    json row = OperationRow(e.Operation.Sequence, e.Operation.Verb, e.Operation.ValueType, e.Operation.Name);
    row["failingSince"] = Stamp14ToRFC3339(e.CreateTimeStamp);
    // The age is measured against the caller's now, so all entries of one report refer to the same
    // instant. If the stamp cannot be read, the seconds are null and the text empty, and
    // RenderText then leaves out the "(for ...)" part.
    auto since = ParseStamp14(e.CreateTimeStamp);
    if (since.ok()) {
      auto d = std::chrono::duration_cast<std::chrono::seconds>(now - *since);
      row["failingForSeconds"] = d.count();
      row["failingFor"] = FormatDuration(d);
    } else {
      row["failingForSeconds"] = nullptr;
      row["failingFor"] = "";
    }
    retry.push_back(std::move(row));
  }
  out["retrySet"] = std::move(retry);
  out["errorSet"] = Records(AsRecords(st.ErrorSet));
  out["eventSet"] = Records(AsRecords(st.EventSet));
  return out;
}

// The operations the next pass would run, in its order: the retry-set entries whose retry is
// due, then those beyond lastAppliedSequence (a retry of a later sequence moves it on, as in
// the pass). None without both spec.enactor and status.enactor: the pass stops there.
Result<std::vector<PlannedOperation>> PassOperations(const json& doc) {
  std::vector<PlannedOperation> out;
  if (!doc.is_object()) return out;
  const json* spec = nullptr;
  const json* status = nullptr;
  if (auto s = doc.find("spec"); s != doc.end() && s->is_object()) {
    if (auto e = s->find("enactor"); e != s->end()) spec = &*e;
  }
  if (auto s = doc.find("status"); s != doc.end() && s->is_object()) {
    if (auto e = s->find("enactor"); e != s->end()) status = &*e;
  }
  // An empty list here means there is nothing to run. A section that exists but cannot be decoded
  // is an error instead, so a plan is not shown as empty because of unreadable data.
  if (spec == nullptr || status == nullptr) return out;
  auto sp = rde::ConvertMapToEnactorSpec(*spec);
  if (!sp.ok()) return Error("spec.enactor cannot be read: " + sp.error().text());
  auto st = rde::ConvertMapToEnactorStatus(*status);
  if (!st.ok()) return Error("status.enactor cannot be read: " + st.error().text());
  auto ops = sp->Operations.value_or(std::vector<rde::OperationSpec>{});
  std::stable_sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.Sequence < b.Sequence; });
  // True when no operation of the spec carries its values inline, which includes a spec without
  // operations. It is worked out once over the whole spec and handed on with each planned
  // operation, retries included.
  const bool values_elsewhere =
      std::none_of(ops.begin(), ops.end(), [](const rde::OperationSpec& op) { return !op.Values.is_null(); });
  // Raised by the retries below before the new operations are chosen. With lastAppliedSequence 5
  // and a due retry of sequence 7, operations 6 and 7 of the spec are left out and 8 is the first
  // new one. The report's pending list compares with lastAppliedSequence alone, so it can name
  // operations the plan does not.
  std::int32_t last = st->LastAppliedSequence;
  for (const auto& e : st->RetrySet.value_or(std::vector<rde::FailedOperation>{})) {
    // Entries with no stamp or an unreadable one have no age to judge by. They are skipped, and so
    // do not raise last either.
    if (e.CreateTimeStamp.empty()) continue;
    auto age = rde::GetElapsedTime(e.CreateTimeStamp);
    if (!age.ok()) continue;
    // The age is converted to fractional minutes before the comparison, so 90 seconds count as 1.5
    // and nothing is rounded down at the expiry limit.
    if (std::chrono::duration<double, std::ratio<60>>(*age).count() >= controllers::kRetryExpiryMinutes) continue;
    if (!rde::ShouldExecuteRetry(*age)) continue;
    // Retries go out in the order of the retry set, not sorted by sequence, and ahead of all new
    // operations.
    out.push_back({e.Operation, true, values_elsewhere});
    last = std::max(last, e.Operation.Sequence);
  }
  for (const auto& op : ops) {
    if (op.Sequence > last) out.push_back({op, false, values_elsewhere});
  }
  return out;
}

// A field of the report as the text report prints it: escaped for a terminal.
std::string Str(const json& o, const char* key) {
  // A missing key and a null both give empty text, which callers use as their test for "nothing to
  // show". Values that are not strings are printed as compact JSON, so a number 7 reads 7 and a
  // flag reads true.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return Printable(it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, json::error_handler_t::replace));
}

// "namespace/name", or "name" for an object without a namespace.
std::string Where(const json& o) {
  return Str(o, "namespace").empty() ? Str(o, "name") : fmt::format("{}/{}", Str(o, "namespace"), Str(o, "name"));
}

// The plan's table: one row per object, columns as wide as their widest cell (at most 40).
template <class Line>
void RenderPlan(const json& p, const Line& line) {
  // The identity is the one Inspect's plan was made with; when the plan names none, the dry runs
  // used the caller's own credentials, and the heading says so.
  const std::string identity = Str(p, "identity");
  line("plan of the next pass (server-side dry runs, nothing stored), as " +
       (identity.empty() ? std::string("the caller's own identity") : identity) + ":");
  if (p.value("suspended", false)) line("  (suspended: the next pass writes nothing to the cluster)");
  // The header is the first row of the table, so it takes part in the width calculation and is
  // printed by the same loop as the data.
  std::vector<std::array<std::string, 5>> cells;
  cells.push_back({"SECTION", "KIND", "NAMESPACE/NAME", "VERDICT", "DETAIL"});
  // operator[] on a const json must not be given a missing key, so contains is asked first.
  // Anything that is not an array is treated as empty.
  const json objects = p.contains("objects") && p["objects"].is_array() ? p["objects"] : json::array();
  for (const auto& o : objects) {
    std::string section = Str(o, "section");
    // Rows that belong to an operation replace the section name with its sequence, write and
    // operation name. A retry of sequence 7 starts "retry #7", a new operation just "#7".
    if (o.contains("sequence")) {
      section = fmt::format("{}#{} {} {}", section == "retry" ? "retry " : "", Str(o, "sequence"), Str(o, "write"),
                            Str(o, "operation"));
    }
    // One cell collects the changed fields, the conflicts and the free detail in that order:
    // fields are separated by commas, the other parts by semicolons, and no separator leads when
    // an earlier part is missing.
    std::string detail;
    for (const auto& f : o.value("changedFields", json::array())) {
      detail += (detail.empty() ? "changes " : ", ") + Printable(f.is_string() ? f.get<std::string>() : "");
    }
    for (const auto& c : o.value("conflicts", json::array())) {
      detail += (detail.empty() ? "" : "; ") + Str(c, "field") + " (" + Str(c, "message") + ")";
    }
    if (!Str(o, "detail").empty()) detail += (detail.empty() ? "" : "; ") + Str(o, "detail");
    cells.push_back({section, Str(o, "kind"), Where(o), Str(o, "verdict"), detail});
  }
  // Four widths for five columns: DETAIL comes last and is not padded.
  std::array<std::size_t, 4> width{};
  for (const auto& c : cells) {
    // The 40 limits the padding, not the text. If the longest cell of a column has 55 characters
    // the column is 40 wide, and that cell is printed whole and pushes the rest of its row to the
    // right.
    for (std::size_t i = 0; i < width.size(); ++i)
      width[i] = std::max(width[i], std::min<std::size_t>(c[i].size(), 40));
  }
  if (objects.empty()) {
    line("  (nothing to write)");
  } else {
    for (const auto& c : cells) {
      line(fmt::format("  {:<{}} {:<{}} {:<{}} {:<{}} {}", c[0], width[0], c[1], width[1], c[2], width[2], c[3],
                       width[3], c[4]));
    }
  }
  // Printed for every plan, also when there is nothing to write, because pruning is worked out
  // separately from the writes.
  line("Prune:");
  const json prune = p.contains("prune") && p["prune"].is_array() ? p["prune"] : json::array();
  if (!Str(p, "pruneNote").empty()) line("  " + Str(p, "pruneNote"));
  if (prune.empty()) line("  nothing to prune");
  for (const auto& o : prune) {
    line(fmt::format("  {} {} {}: {}", Str(o, "verdict"), Str(o, "kind"), Where(o), Str(o, "detail")));
  }
}

// Needs the keys rdeEnactor, clusterStatus and rde, which are read without a check; Inspect sets
// all three before it returns a report. The plan is optional. Expects texts already masked and
// cut, and does only the layout and the escaping for a terminal.
std::string RenderText(const json& r) {
  std::string out;
  // Adds the newline and strips the trailing spaces that padded or empty last columns leave
  // behind.
  auto line = [&out](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out += s + "\n";
  };
  const json& e = r["rdeEnactor"];
  line(fmt::format("RDEEnactor {}/{}", Str(e, "namespace"), Str(e, "name")));
  line(fmt::format("  rdeId    {}", Str(e, "rdeId")));
  line(fmt::format("  site     {}", Str(e, "site")));
  line(fmt::format("  org      {}", Str(e, "org")));
  if (e.value("suspend", false)) line("  suspend  true (passes send nothing to Stratum)");

  const json& cs = r["clusterStatus"];
  line("status in the cluster:");
  const json conds = cs.contains("conditions") && cs["conditions"].is_array() ? cs["conditions"] : json::array();
  if (conds.empty()) line("  (no conditions yet)");
  for (const auto& c : conds) {
    line(fmt::format("  {:<12} {:<7} {:<22} since {}", Str(c, "type"), Str(c, "status"), Str(c, "reason"),
                     Str(c, "lastTransitionTime")));
    if (!Str(c, "message").empty()) line("      " + Str(c, "message"));
  }
  // Only the counters present in the status are printed, so an object no pass has touched yet gets
  // no line at all.
  std::string counters;
  for (const char* k :
       {"observedGeneration", "lastAppliedSequence", "pendingOperations", "retrying", "consecutiveFailures"}) {
    if (cs.contains(k)) counters += fmt::format("{}{}={}", counters.empty() ? "" : " ", k, Str(cs, k));
  }
  if (!counters.empty()) line("  " + counters);
  if (cs.contains("health") && cs["health"].is_object()) {
    const json& h = cs["health"];
    line(fmt::format("  objects by health: current={} progressing={} failed={} unknown={}", Str(h, "current"),
                     Str(h, "progressing"), Str(h, "failed"), Str(h, "unknown")));
  }
  if (cs.contains("inventory") && cs["inventory"].is_object()) {
    const controllers::Inventory inv = controllers::InventoryFromStatus(cs);
    std::vector<controllers::InventoryEntry> orphans;
    for (const auto& entry : inv.entries) {
      if (entry.orphan) orphans.push_back(entry);
    }
    line(fmt::format("  inventory: {} object(s){}, {} orphan(s){}", inv.count, inv.truncated ? " (truncated)" : "",
                     orphans.size(), orphans.empty() ? "" : ": " + controllers::NameObjects(orphans)));
  }

  const json& d = r["rde"];
  line(fmt::format("status.enactor of RDE {} ({})", Str(d, "id"), Str(d, "name")));
  if (!d.value("hasStatus", false)) line("  (the RDE has no status.enactor yet)");
  line(fmt::format("  version              {}", Str(d, "version")));
  line(fmt::format("  lastAppliedSequence  {}   at {}", Str(d, "lastAppliedSequence"),
                   Str(d, "lastAppliedTime").empty() ? "-" : Str(d, "lastAppliedTime")));
  // The widths are minimums: a longer name is printed whole and shifts what follows. Callers
  // append the output or the failing time themselves.
  auto op_line = [](const json& op) {
    return fmt::format("    #{:<4} {:<7} {:<11} {:<18}", Str(op, "sequence"), Str(op, "verb"), Str(op, "valueType"),
                       Str(op, "name"));
  };
  line("  operations (oldest first):");
  if (d["operations"].empty()) line("    (none)");
  for (const auto& op : d["operations"]) line(op_line(op) + " " + Str(op, "output"));
  if (!d["pending"].empty()) {
    line("  pending (beyond lastAppliedSequence):");
    for (const auto& op : d["pending"]) line(op_line(op));
  }
  line("  retry set:");
  if (d["retrySet"].empty()) line("    (empty)");
  for (const auto& op : d["retrySet"]) {
    std::string since = Str(op, "failingSince");
    std::string how_long = Str(op, "failingFor");
    line(op_line(op) + " failing since " + (since.empty() ? "-" : since) +
         (how_long.empty() ? "" : " (for " + how_long + ")"));
  }
  for (const auto& [title, key] : {std::pair{"errors:", "errorSet"}, std::pair{"events:", "eventSet"}}) {
    line(std::string("  ") + title);
    if (d[key].empty()) line("    (none)");
    for (const auto& rec : d[key]) {
      // FinishTexts has limited each string inside the details but not their sum, so the dumped
      // JSON is cut once more as a whole. Printable comes last, so the cut cannot split an escape
      // it wrote.
      std::string details = rec["additionalDetails"].is_null()
                                ? ""
                                : rec["additionalDetails"].dump(-1, ' ', false, json::error_handler_t::replace);
      line(fmt::format("    {:<22} {} {:<22} {}", Str(rec, "name"), Str(rec, "occurredAt"),
                       Str(rec, "stratumResourceName"), Printable(Cut(details))));
    }
  }
  if (r.contains("plan")) RenderPlan(r["plan"], line);
  return out;
}

// Makes the whole report, or returns the first failure. secrets is an output: it stays untouched
// until the credentials are read and then holds the values the caller must mask, on failure as
// well as on success.
Result<json> Inspect(const InspectOptions& o, std::vector<std::string>& secrets) {
  std::string ns = o.namespace_name, name = o.target;
  // A namespace in the target wins over --namespace. The split is at the first slash, so a/b/c
  // leaves b/c as the name and is refused below, as is /b for its empty namespace.
  if (auto slash = o.target.find('/'); slash != std::string::npos) {
    ns = o.target.substr(0, slash);
    name = o.target.substr(slash + 1);
  }
  if (ns.empty() || name.empty() || name.find('/') != std::string::npos) {
    return Error(fmt::format("expected NAMESPACE/NAME (or NAME with --namespace), got [{}]", o.target));
  }
  const std::string who = fmt::format("RDEEnactor {}/{}", ns, name);

  auto sources = kube::RestConfigSources::FromEnvironment();
  // The two flags are laid over what the environment gives; LoadRestConfig then decides between
  // the sources.
  sources.kubeconfig_flag = o.kubeconfig;
  sources.context = o.context;
  auto config = kube::LoadRestConfig(sources);
  if (!config.ok()) return Error("unable to get kubeconfig: " + config.error().text());
  config->user_agent = "rde-enactor-inspect";
  auto clients = kube::ClientSet::New(*config);
  if (!clients.ok()) return Error("unable to make a Kubernetes client: " + clients.error().text());
  // One deadline for everything that follows: the reads from the cluster, the login, the read of
  // the RDE and the dry runs of the plan share these seconds.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(o.timeout_seconds));

  // The RDEEnactor, with its status as the API server holds it.
  auto raw = (*clients)->Rest().Get(ctx, api::v1alpha1::kRDEEnactors, ns, name);
  if (!raw.ok()) {
    if (kube::IsNotFound(raw.error())) return Error(fmt::format("{} not found", who));
    return Error(fmt::format("cannot read {}: {}", who, raw.error().text()));
  }
  auto obj = api::v1alpha1::DecodeRDEEnactor(*raw);
  if (!obj.ok()) return Error(fmt::format("cannot decode {}: {}", who, obj.error().text()));
  json report;
  report["rdeEnactor"] = {{"namespace", ns},        {"name", name},         {"rdeId", obj->Spec.RDEId},
                          {"site", obj->Spec.Site}, {"org", obj->Spec.Org}, {"suspend", obj->Spec.Suspend}};
  report["clusterStatus"] = ClusterStatus(*raw);

  // The credentials, read as a pass reads them (the cache is not needed: only the Secret is read).
  auto cache = (*clients)->NewInformer(api::v1alpha1::kRDEEnactors);
  controllers::Client client(**clients, *cache);
  const auto& ref = obj->Spec.UserCredentialsContextSecret.SecretRef;
  auto creds = controllers::getUserCredentialsForCluster(ctx, client, ref);
  if (!creds.ok()) {
    if (ref) {
      const char* what = kube::IsNotFound(creds.error()) ? "is missing" : "cannot be used";
      return Error(fmt::format("the credentials Secret {}/{} of {} {}: {}", ref->Namespace, ref->Name, who, what,
                               Cut(creds.error().text())));
    }
    return Error(fmt::format("{} names no credentials Secret: {}", who, Cut(creds.error().text())));
  }
  // Set before the login, so that the texts of the login and of every later step can be masked.
  // These are copies, as creds itself is reset further down.
  secrets = {creds->Password, creds->RefreshToken};

  // The CA the controller would trust for this object: the Secret's ca.crt, else the file.
  std::string ca_pem;
  // A ca.crt that is present but invalid ends the command instead of falling back to the file. The
  // file is read only when the Secret has no ca.crt, and with neither ca_pem stays empty.
  if (creds->CaCert) {
    if (auto ok = http::CheckPemBundle(*creds->CaCert); !ok.ok()) {
      return Error(fmt::format("invalid CA bundle in key [ca.crt] of secret [{}] in namespace [{}]: {}",
                               ref ? ref->Name : "", ref ? ref->Namespace : "", ok.error().text()));
    }
    ca_pem = *creds->CaCert;
  } else if (!o.stratum_ca_file.empty()) {
    auto pem = http::ReadCaBundleFile(o.stratum_ca_file);
    if (!pem.ok()) return Error("--stratum-ca-file: " + pem.error().text());
    ca_pem = std::move(*pem);
  }

  // The login: the session that authorises the read.
  stratumsdk::SessionSettings settings;
  settings.host = obj->Spec.Site;
  settings.org_name = obj->Spec.Org;
  settings.user_default_org = obj->Spec.Org;
  settings.insecure = o.stratum_insecure_skip_tls_verify;
  settings.user = creds->Username;
  settings.password = creds->Password;
  settings.refresh_token = creds->RefreshToken;
  settings.ca_pem = ca_pem;
  auto bundle = stratumsdk::NewStratumClientFromSecrets(ctx, settings);
  // The session is made, so the settings and creds are reset here. Later code must take the site
  // and organisation from obj->Spec or the bundle, not from these two.
  settings = stratumsdk::SessionSettings{};
  *creds = controllers::Credentials{};
  if (!bundle.ok()) {
    return Error(fmt::format("login to Stratum site [{}] for {} failed: {}", Cut(obj->Spec.Site), who,
                             Cut(bundle.error().text())));
  }
  auto org_id = orbit::OrgTenantContext(ctx, *bundle->StratumClient, bundle->ClusterOrgName);
  // A failed lookup and an empty id end the same way, since the entity cannot be read without the
  // organisation's id; only the failure adds its error text.
  if (!org_id.ok() || org_id->empty()) {
    return Error(fmt::format("organisation [{}] of {} not found on Stratum site [{}]{}", Cut(bundle->ClusterOrgName),
                             who, Cut(obj->Spec.Site), org_id.ok() ? "" : ": " + Cut(org_id.error().text())));
  }
  // The one read of the entity: a GET. Operation values are not needed, so the full entity
  // (which the server hands out through a behaviour invocation) is never asked for.
  auto read = bundle->APIClient->DefinedEntityApi.GetDefinedEntity(ctx, obj->Spec.RDEId, *org_id);
  // Done before the answer is judged, so the returns for 404, 403 and other failures below also
  // leave no idle connections open.
  if (bundle->StratumClient && bundle->StratumClient->Http) bundle->StratumClient->Http->CloseIdleConnections();
  // The HTTP answer is looked at before read.ok(), so that a refusal by status gets the "not
  // found" message instead of the general one. It may be null when there was no answer.
  const auto* answer = stratumswaggerclient_37_2::ResponseOf(read);
  if (answer && (answer->status == 404 || answer->status == 403)) {
    // The server answers 403 as well for an entity the user may not see.
    return Error(fmt::format("RDE [{}] of {} not found on Stratum site [{}] (status {})", Cut(obj->Spec.RDEId), who,
                             Cut(obj->Spec.Site), answer->status));
  }
  if (!read.ok()) {
    return Error(fmt::format("cannot read RDE [{}] of {}: {}", Cut(obj->Spec.RDEId), who, Cut(read.error().text())));
  }
  // Other success statuses are refused too: only a 200 is taken to carry the entity.
  if (read->response.status != 200) {
    return Error(fmt::format("cannot read RDE [{}] of {}: unexpected status [{}]", Cut(obj->Spec.RDEId), who,
                             read->response.status));
  }
  auto entity = EntityReport(read->entity, SystemNow());
  if (!entity.ok()) return Error(fmt::format("{}: {}", who, entity.error().text()));
  report["rde"] = std::move(*entity);
  if (o.plan) {
    if (obj->Spec.Suspend) {
      // A suspended object gets an empty plan without any dry run. It goes through PlanToJson all
      // the same, so the report has the same shape as for a real plan.
      report["plan"] = PlanToJson(Plan{});
      report["plan"]["suspended"] = true;
      return report;
    }
    auto ops = PassOperations(read->entity.Entity);
    if (!ops.ok()) return Error(fmt::format("{}: {}", who, ops.error().text()));
    // The object's own service account comes first, then the flag. The text built below names
    // which of the two was used, so a problem with the identity can be traced to its setting.
    const std::string& named = obj->Spec.ServiceAccountName;
    auto pass_client = PassClient(
        ctx, client, ns, named.empty() ? o.default_service_account : named,
        fmt::format("the {} of {}", named.empty() ? "--default-service-account" : "spec.serviceAccountName", who));
    // in.spec points into read->entity.Entity, so read has to stay alive and unchanged until
    // PlanPruning is done.
    PlanInput in;
    in.rde_id = obj->Spec.RDEId;
    const json& doc = read->entity.Entity;
    if (doc.is_object()) {
      if (auto sp = doc.find("spec"); sp != doc.end()) in.spec = &*sp;
    }
    in.operations = std::move(*ops);
    // When PassClient gives no client, the dry runs go out with the caller's own client.
    const controllers::Client& cluster = pass_client ? *pass_client : client;
    // The order is fixed: PlanPruning works on the plan that BuildPlan has filled, and both use
    // the same identity.
    Plan plan = BuildPlan(ctx, in, cluster);
    PlanPruning(ctx, plan, in.spec, *raw, cluster);
    // The whole object is assigned first and suspended added after it; the other way round, the
    // assignment would wipe the flag.
    report["plan"] = PlanToJson(plan);
    report["plan"]["suspended"] = false;
  }
  return report;
}

// Takes the program name as an argument because the same text serves the kubectl plugin and the
// plain binary.
std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage: {} inspect NAMESPACE/NAME [-o text|json] [--plan] [--kubeconfig PATH] [--context NAME]\n"
      "Reads an RDEEnactor, its credentials Secret and its RDE on the Stratum server, and prints the\n"
      "operations with their outcomes, the retry set, the error and event sets and the RDEEnactor's\n"
      "status conditions; with --plan, what the next pass would do to the cluster (dry runs). Nothing is\n"
      "written: not to Stratum, not to the cluster.\n",
      program);
}

}  // namespace

// No value means the arguments are not for this subcommand and the caller should go on with its
// own work. Otherwise the value is the exit code: 0 for a printed report or help, 1 for a failed
// inspection, 2 for wrong usage.
std::optional<int> RunSubcommand(std::string_view argv0, const std::vector<std::string>& args) {
  // Only the file name of argv0 counts, so the directory the plugin is installed in does not
  // matter.
  const bool plugin = std::filesystem::path(std::string(argv0)).filename() == kPluginName;
  std::string program = plugin ? "kubectl rdeenactor" : "rde-enactor";
  if (!plugin && (args.empty() || args[0] != "inspect")) return std::nullopt;
  // Reached only under the plugin name, which has no other mode to fall back to. Help that was
  // asked for goes to standard output with 0; a missing or unknown subcommand gets the same text
  // on standard error with 2.
  if (args.empty() || args[0] != "inspect") {
    bool help = !args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help");
    std::fputs(Usage(program).c_str(), help ? stdout : stderr);
    return help ? 0 : 2;
  }

  InspectOptions o;
  CLI::App app{"Prints what an RDEEnactor's RDE holds, read-only.", program + " inspect"};
  app.add_option("target", o.target, "NAMESPACE/NAME of the RDEEnactor (or NAME with --namespace).")->required();
  app.add_option("-n,--namespace", o.namespace_name, "The RDEEnactor's namespace when the target is a bare NAME.");
  app.add_option("-o,--output", o.output, "Output format: text or json.")
      ->default_str("text")
      ->check(CLI::IsMember({"text", "json"}));
  app.add_option("--kubeconfig", o.kubeconfig, "Paths to a kubeconfig (default: as the controller finds one).");
  app.add_option("--context", o.context, "The kubeconfig context to use (default: its current-context).");
  app.add_option("--stratum-ca-file", o.stratum_ca_file,
                 "A PEM bundle to trust for Stratum instead of the system's (an RDEEnactor's Secret key ca.crt "
                 "comes first, as in the controller).");
  app.add_flag("--stratum-insecure-skip-tls-verify", o.stratum_insecure_skip_tls_verify,
               "Skip verification of the Stratum server's TLS certificate. Insecure: for test servers only.");
  app.add_option("--timeout", o.timeout_seconds, "Seconds the whole command may take.")
      ->default_str("60")
      ->check(CLI::Range(1, 3600));
  app.add_flag("--plan", o.plan,
               "Also show what the next pass would do to the cluster: a server-side dry run of every object it "
               "would write, as the identity it would write with. Nothing is stored.");
  app.add_option("--default-service-account", o.default_service_account,
                 "With --plan: the controller's --default-service-account, for an RDEEnactor that names no "
                 "spec.serviceAccountName.");
  app.add_option("-v,--v", o.verbosity, "Log the session client's progress on standard error at this verbosity.")
      ->default_str("0");
  // Drops args[0], which the checks above have shown to exist and to be "inspect".
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // For example, ns/a -o json is handed over as json, -o, ns/a.
  std::reverse(rest.begin(), rest.end());  // CLI11 takes them last first
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help as an exception too, with exit code 0, so it is told apart
    // from a real parse error here.
    if (e.get_exit_code() == 0) {
      std::fputs(app.help().c_str(), stdout);
      return 0;
    }
    std::fputs(fmt::format("error: {}\n{}", e.what(), app.help()).c_str(), stderr);
    return 2;
  }

  // Standard output carries the report; the session client's progress lines go to standard
  // error only when asked for.
  if (o.verbosity > 0) {
    log::leveled::SetVerbosity(o.verbosity);
  } else {
    // Installs a sink that discards every line, so progress messages do not mix with the command's
    // own errors.
    log::leveled::SetOutput([](std::string_view) {});
  }
  orbit::log::InitLogging();
  // Checked before Inspect, so a wrong setting is reported without a request to the cluster or the
  // Stratum server.
  if (auto s = orbit::CheckApiVersionEnvironment(); !s.ok()) {
    std::fputs(fmt::format("error: invalid Stratum API version setting: {}\n", s.error().text()).c_str(), stderr);
    return 1;
  }
  std::vector<std::string> secrets;
  auto report = Inspect(o, secrets);
  // Computed before the success test because both branches mask with it, and before secrets is
  // overwritten on the next line.
  const std::vector<std::string> forms = SecretForms(secrets);
  std::fill(secrets.begin(), secrets.end(), std::string());
  if (!report.ok()) {
    // Masking comes before Printable: once control characters in a credential were escaped, its
    // text would no longer match any of the forms.
    std::string text = "error: " + Printable(Mask(report.error().text(), forms)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  // Every value masked and cut before it is rendered either way.
  FinishTexts(*report, forms);
  // The JSON branch needs the extra pass because dump leaves DEL and the C1 controls raw. The text
  // branch escapes its fields while laying them out.
  std::string text = o.output == "json"
                         ? EscapeJsonControls(report->dump(2, ' ', false, json::error_handler_t::replace)) + "\n"
                         : RenderText(*report);
  // The report whole, or a failure: never one cut short without a word.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // fwrite may only have filled the stdio buffer, so an error such as a full disk can first show
    // in fflush; both have to succeed before 0 is returned.
    std::fputs("error: the report could not be written whole to standard output\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace enactor::cmd
