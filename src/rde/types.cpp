/*
 * Turns operation specs, status records and whole entities into JSON and back, and answers a few
 * questions about them, such as whether a verb is supported or two failed operations are equal.
 * Decoding runs through DecodeTop, which creates one Decoder, passes it by reference down the
 * nested decode functions and finally returns either the filled struct or the first failure the
 * Decoder recorded. Encoding is a set of ToJson overloads that call one another for nested
 * records. The Convert functions join a decode or an encode with a check for numbers that JSON
 * text cannot hold, and wrap any error with the stage that failed.
 */
#include "rde/types.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include "common/gofmt.h"
#include "common/json.h"

namespace enactor::rde {
namespace {

using nlohmann::json;

// The text of the zero time of an occurredAt, which a TimePoint holds as TimePoint{}.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Tracks where a decode is, so that a failure names the record and the field.
class Decoder {
 public:
  // `record` is the name of the outermost type and becomes the first part of the field path in
  // error texts; nested records do not replace it.
  explicit Decoder(std::string record) : record_(std::move(record)) {}

  // The value for `key`: an exact match first, then one that differs only in case.
  static const json* Find(const json& obj, std::string_view key) {
    // `obj` must be an object, because key() throws on other iterators; callers check with Object
    // first. The result points into `obj`, so it lives no longer than that value. If several keys
    // differ from `key` only in case, the first in iteration order is taken.
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      const std::string& k = i.key();
      if (k.size() != key.size()) continue;
      bool same = true;
      for (size_t n = 0; n < k.size() && same; ++n) {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // holding a non-ASCII byte can be.
        same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
      }
      if (same) return &*i;
    }
    return nullptr;
  }

  std::optional<enactor::Error> failure() const { return failure_; }
  bool failed() const { return failure_.has_value(); }

  // Keeps the first failure and ignores later ones, so decoding may run on after a mismatch and
  // still report the earliest. With an empty path the value itself is the wrong kind and the text
  // names just the type; otherwise it names the field, as in
  // "EnactorStatus.retrySet.operation.sequence".
  void Fail(const json& v, std::string_view type, const std::string& extra = "") {
    if (failure_) return;
    std::string what = enactor::json::KindName(v);
    if (v.is_number()) what = "number " + enactor::json::Encode(v);
    std::string field = path_.empty() ? "" : record_ + "." + path_;
    std::string text = field.empty()
                           ? fmt::format("json: cannot unmarshal {} into value of type {}", what, type)
                           : fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type);
    if (!extra.empty()) text += ": " + extra;
    failure_ = enactor::Error(text);
  }

  // Runs `fn` with `key` appended to the field path.
  template <class F>
  void At(std::string_view key, F fn) {
    // Restoring the saved length drops both the dot and the key. With the path "spec",
    // At("enactor") makes it "spec.enactor" while `fn` runs and then cuts it back to 4 characters.
    // Calls may nest, and an early return inside `fn` still reaches the resize.
    const size_t saved = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    fn();
    path_.resize(saved);
  }

  // A null gives false without recording a failure, so callers treat it like a missing record and
  // leave their defaults in place. Any other non-object records a failure.
  bool Object(const json& v, std::string_view type) {
    if (v.is_object()) return true;
    if (!v.is_null()) Fail(v, type);
    return false;
  }

  // A missing key or a null leaves `*out` as it was, and so does a value of the wrong kind, which
  // also records a failure. Bool, Int32, List, Map and Time keep the same rule.
  void String(const json& obj, std::string_view key, std::string* out) {
    const json* v = Find(obj, key);
    if (!v || v->is_null()) return;
    At(key, [&] {
      if (v->is_string())
        *out = v->get<std::string>();
      else
        Fail(*v, "string");
    });
  }

  void Bool(const json& obj, std::string_view key, bool* out) {
    const json* v = Find(obj, key);
    if (!v || v->is_null()) return;
    At(key, [&] {
      if (v->is_boolean())
        *out = v->get<bool>();
      else
        Fail(*v, "bool");
    });
  }

  // Accepts any JSON number whose value is whole and fits 32 bits. 2147483647 is stored, while
  // 2147483648 and 3.5 fall through to Fail.
  void Int32(const json& obj, std::string_view key, std::int32_t* out) {
    const json* v = Find(obj, key);
    if (!v || v->is_null()) return;
    At(key, [&] {
      // is_number_integer is also true for unsigned values, so those are excluded here and get
      // their own branch. Reading a large unsigned value as int64 could wrap it into a number that
      // passes the range test.
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        auto n = v->get<std::int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) {
          *out = static_cast<std::int32_t>(n);
          return;
        }
      } else if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(INT32_MAX)) {
          *out = static_cast<std::int32_t>(n);
          return;
        }
      } else if (v->is_number_float()) {
        // A whole number written with a fraction ("3.0") is the same number.
        double d = v->get<double>();
        // The range test has to come before the cast, since converting a double outside the int32
        // range is undefined behavior.
        if (std::isfinite(d) && d == std::floor(d) && d >= INT32_MIN && d <= INT32_MAX) {
          *out = static_cast<std::int32_t>(d);
          return;
        }
      }
      Fail(*v, "int32");
    });
  }

  // Checks just that the value is an array. The elements are copied as they are, whatever their
  // kinds, so a NaN inside one goes unnoticed here; Unencodable looks for those.
  void List(const json& obj, std::string_view key, json* out) {
    const json* v = Find(obj, key);
    if (!v || v->is_null()) return;
    At(key, [&] {
      if (v->is_array())
        *out = *v;
      else
        Fail(*v, "[]interface {}");
    });
  }

  void Map(const json& obj, std::string_view key, json* out) {
    const json* v = Find(obj, key);
    if (!v || v->is_null()) return;
    At(key, [&] {
      if (v->is_object())
        *out = *v;
      else
        Fail(*v, "map[string]interface {}");
    });
  }

  void Time(const json& obj, std::string_view key, TimePoint* out) {
    const json* v = Find(obj, key);
    if (!v || v->is_null()) return;
    At(key, [&] {
      if (!v->is_string()) {
        Fail(*v, "Time");
        return;
      }
      const auto& text = v->get_ref<const std::string&>();
      if (text == kZeroTimeText) {  // what ToJson writes for the zero value
        *out = TimePoint{};
        return;
      }
      // The parser's own error is kept as the failure, without the field path that Fail would add.
      // Setting failure_ directly bypasses Fail, hence the separate test that no earlier failure
      // is overwritten.
      auto t = ParseRFC3339(text);
      if (!t.ok()) {
        if (!failure_) failure_ = t.error();
        return;
      }
      *out = *t;
    });
  }

  // Decodes an array of records with `decode_one`. A missing key or a null leaves `*out` alone,
  // normally nullopt, while [] stores an empty vector; ListOrNull writes that difference back out.
  // Error paths carry the list's key but no index, so a bad sequence in any item reads
  // "operations.sequence".
  template <class T, class F>
  void Records(const json& obj, std::string_view key, std::optional<std::vector<T>>* out, std::string_view type,
               F decode_one) {
    const json* v = Find(obj, key);
    if (!v || v->is_null()) return;
    At(key, [&] {
      if (!v->is_array()) {
        Fail(*v, fmt::format("[]{}", type));
        return;
      }
      std::vector<T> items;
      for (const auto& item : *v) {
        T rec{};
        // A null item still takes its place in the list as a default record, so [null, {...}]
        // gives two entries.
        if (!item.is_null()) {
          if (!Object(item, type)) return;
          decode_one(item, &rec);
        }
        // Stops at the first failure, including one recorded before this list was reached. `*out`
        // is assigned after the loop, so a partly read list is never stored.
        if (failed()) return;
        items.push_back(std::move(rec));
      }
      *out = std::move(items);
    });
  }

 private:
  std::string record_;
  std::string path_;
  std::optional<enactor::Error> failure_;
};

void DecodeOp(Decoder& d, const json& o, OperationSpec* op) {
  d.String(o, "verb", &op->Verb);
  d.String(o, "name", &op->Name);
  d.String(o, "valueType", &op->ValueType);
  d.List(o, "values", &op->Values);
  d.Int32(o, "sequence", &op->Sequence);
  d.Bool(o, "forceDelete", &op->ForceDelete);
  d.Bool(o, "retryUntilSuccess", &op->RetryUntilSuccess);
}

void DecodeOpStatus(Decoder& d, const json& o, OperationStatus* op) {
  d.String(o, "verb", &op->Verb);
  d.String(o, "name", &op->Name);
  d.String(o, "valueType", &op->ValueType);
  d.Int32(o, "sequence", &op->Sequence);
  d.Bool(o, "forceDelete", &op->ForceDelete);
  d.String(o, "output", &op->Output);
}

// Serves both events and errors, whose pointers convert to BackendRecord*.
void DecodeRecord(Decoder& d, const json& o, BackendRecord* r) {
  d.String(o, "name", &r->Name);
  d.Time(o, "occurredAt", &r->OccurredAt);
  d.String(o, "stratumResourceId", &r->StratumResourceId);
  d.String(o, "stratumResourceName", &r->StratumResourceName);
  d.Map(o, "additionalDetails", &r->AdditionalDetails);
}

void DecodeFailed(Decoder& d, const json& o, FailedOperation* f) {
  if (const json* op = Decoder::Find(o, "operation")) {
    // A null operation is skipped and f->Operation keeps its default, because Object returns false
    // for null without failing.
    d.At("operation", [&] {
      if (d.Object(*op, "OperationSpec")) DecodeOp(d, *op, &f->Operation);
    });
  }
  d.String(o, "createTimeStamp", &f->CreateTimeStamp);
}

void DecodeSpecInto(Decoder& d, const json& o, EnactorSpec* s) {
  d.Records<OperationSpec>(o, "operations", &s->Operations, "OperationSpec",
                           [&](const json& item, OperationSpec* op) { DecodeOp(d, item, op); });
}

void DecodeStatusInto(Decoder& d, const json& o, EnactorStatus* s) {
  d.String(o, "name", &s->Name);
  d.String(o, "version", &s->Version);
  d.Records<BackendEvent>(o, "eventSet", &s->EventSet, "BackendEvent",
                          [&](const json& item, BackendEvent* r) { DecodeRecord(d, item, r); });
  d.Records<BackendError>(o, "errorSet", &s->ErrorSet, "BackendError",
                          [&](const json& item, BackendError* r) { DecodeRecord(d, item, r); });
  d.Int32(o, "lastAppliedSequence", &s->LastAppliedSequence);
  d.String(o, "lastAppliedTimestamp", &s->LastAppliedTimestamp);
  d.Records<OperationStatus>(o, "operations", &s->Operations, "OperationStatus",
                             [&](const json& item, OperationStatus* r) { DecodeOpStatus(d, item, r); });
  d.Records<FailedOperation>(o, "retrySet", &s->RetrySet, "FailedOperation",
                             [&](const json& item, FailedOperation* r) { DecodeFailed(d, item, r); });
}

template <class T>
json ListOrNull(const std::optional<std::vector<T>>& items) {
  // An unset list becomes null and an empty one becomes [], the counterpart of what Records reads.
  if (!items) return nullptr;
  json arr = json::array();
  for (const auto& i : *items) arr.push_back(ToJson(i));
  return arr;
}

template <class T>
void PutListOmitEmpty(json& out, const char* key, const std::vector<T>& items) {
  // Unlike ListOrNull, an empty list leaves no key at all.
  if (items.empty()) return;
  json arr = json::array();
  for (const auto& i : items) arr.push_back(ToJson(i));
  out[key] = std::move(arr);
}

void PutIfNotEmpty(json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

void PutMapIfNotEmpty(json& out, const char* key, const json& m) {
  // A value that is not an object, such as a default null, is left out just like an empty map.
  if (m.is_object() && !m.empty()) out[key] = m;
}

// A value that cannot be written as JSON text (a NaN or infinite number), or nullopt.
std::optional<enactor::Error> Unencodable(const json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      return enactor::Error(fmt::format("json: unsupported value: {}", FormatFloat(d)));
    }
  }
  // Searches arrays and object values depth first and returns the first bad number found, so one
  // NaN deep inside a nested map is enough to reject the whole value.
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto e = Unencodable(item)) return e;
    }
  }
  return std::nullopt;
}

// Common entry for the public decoders. A null `j` skips `into` and succeeds with a default T. A
// failure discards `out` even when most fields were read, so callers never see a half-filled
// struct.
template <class T, class F>
Result<T> DecodeTop(const json& j, const char* record, F into) {
  Decoder d(record);
  T out{};
  if (d.Object(j, record)) into(d, j, &out);
  if (auto f = d.failure()) return *f;
  return out;
}

}  // namespace

bool IsSupportedVerb(std::string_view verb) { return FindVerb(verb) != nullptr; }

bool IsSupportedValueType(std::string_view verb, std::string_view value_type) {
  const VerbEntry* entry = FindVerb(verb);
  // FindVerb gives null for an unknown verb, so the null test must come before the entry is
  // dereferenced.
  return entry != nullptr && Accepts(*entry, value_type);
}

json ToJson(const OperationSpec& v) {
  json o = json::object();
  o["verb"] = v.Verb;
  o["name"] = v.Name;
  o["valueType"] = v.ValueType;
  // Values that do not hold an array are written as null, so the key is present either way and
  // List reads the null back as unset.
  o["values"] = v.Values.is_array() ? v.Values : json(nullptr);
  o["sequence"] = v.Sequence;
  // False flags are left out, and a decoder that misses the key keeps the struct's default.
  if (v.ForceDelete) o["forceDelete"] = true;
  if (v.RetryUntilSuccess) o["retryUntilSuccess"] = true;
  return o;
}

json ToJson(const OperationStatus& v) {
  json o = json::object();
  o["verb"] = v.Verb;
  o["name"] = v.Name;
  o["valueType"] = v.ValueType;
  o["sequence"] = v.Sequence;
  if (v.ForceDelete) o["forceDelete"] = true;
  o["output"] = v.Output;
  return o;
}

json ToJson(const FailedOperation& v) {
  // A braced list in which each element is a pair starting with a string becomes a JSON object,
  // not an array.
  return json{{"operation", ToJson(v.Operation)}, {"createTimeStamp", v.CreateTimeStamp}};
}

json ToJson(const BackendRecord& v) {
  json o = json::object();
  PutIfNotEmpty(o, "name", v.Name);
  // occurredAt is written even when unset, as the zero time text; the other fields of the record
  // disappear when empty.
  o["occurredAt"] = v.OccurredAt == TimePoint{} ? std::string(kZeroTimeText) : FormatRFC3339Nano(v.OccurredAt);
  PutIfNotEmpty(o, "stratumResourceId", v.StratumResourceId);
  PutIfNotEmpty(o, "stratumResourceName", v.StratumResourceName);
  PutMapIfNotEmpty(o, "additionalDetails", v.AdditionalDetails);
  return o;
}

json ToJson(const StratumResource& v) {
  json o = json::object();
  PutIfNotEmpty(o, "type", v.Type);
  PutIfNotEmpty(o, "id", v.ID);
  PutIfNotEmpty(o, "name", v.Name);
  PutMapIfNotEmpty(o, "additionalDetails", v.AdditionalDetails);
  return o;
}

// All three lists are left out when empty, so a status without content becomes {}.
json ToJson(const ComponentStatus& v) {
  json o = json::object();
  PutListOmitEmpty(o, "stratumResourceSet", v.StratumResourceSet);
  PutListOmitEmpty(o, "errorSet", v.ErrorSet);
  PutListOmitEmpty(o, "eventSet", v.EventSet);
  return o;
}

json ToJson(const EnactorSpec& v) { return json{{"operations", ListOrNull(v.Operations)}}; }

// Every key is written here, with null for unset lists, in contrast to ComponentStatus.
json ToJson(const EnactorStatus& v) {
  json o = json::object();
  o["name"] = v.Name;
  o["version"] = v.Version;
  o["eventSet"] = ListOrNull(v.EventSet);
  o["errorSet"] = ListOrNull(v.ErrorSet);
  o["lastAppliedSequence"] = v.LastAppliedSequence;
  o["lastAppliedTimestamp"] = v.LastAppliedTimestamp;
  o["operations"] = ListOrNull(v.Operations);
  o["retrySet"] = ListOrNull(v.RetrySet);
  return o;
}

Result<OperationSpec> DecodeOperationSpec(const json& j) {
  return DecodeTop<OperationSpec>(j, "OperationSpec", DecodeOp);
}

Result<EnactorSpec> DecodeEnactorSpec(const json& j) {
  return DecodeTop<EnactorSpec>(j, "EnactorSpec", DecodeSpecInto);
}

Result<EnactorStatus> DecodeEnactorStatus(const json& j) {
  return DecodeTop<EnactorStatus>(j, "EnactorStatus", DecodeStatusInto);
}

Result<ComponentStatus> DecodeComponentStatus(const json& j) {
  return DecodeTop<ComponentStatus>(j, "ComponentStatus", [](Decoder& d, const json& o, ComponentStatus* c) {
    // Records fills an optional, whereas ComponentStatus holds plain vectors. The lists are
    // therefore read into locals, and value_or below turns a missing or null list into an empty
    // one.
    std::optional<std::vector<StratumResource>> res;
    d.Records<StratumResource>(o, "stratumResourceSet", &res, "StratumResource",
                               [&](const json& item, StratumResource* r) {
                                 d.String(item, "type", &r->Type);
                                 d.String(item, "id", &r->ID);
                                 d.String(item, "name", &r->Name);
                                 d.Map(item, "additionalDetails", &r->AdditionalDetails);
                               });
    std::optional<std::vector<BackendError>> errs;
    d.Records<BackendError>(o, "errorSet", &errs, "BackendError",
                            [&](const json& item, BackendError* r) { DecodeRecord(d, item, r); });
    std::optional<std::vector<BackendEvent>> evs;
    d.Records<BackendEvent>(o, "eventSet", &evs, "BackendEvent",
                            [&](const json& item, BackendEvent* r) { DecodeRecord(d, item, r); });
    c->StratumResourceSet = res.value_or(std::vector<StratumResource>{});
    c->ErrorSet = errs.value_or(std::vector<BackendError>{});
    c->EventSet = evs.value_or(std::vector<BackendEvent>{});
  });
}

Result<TrellisEntity> DecodeTrellisEntity(const json& j) {
  // Each section is optional, and a missing or null one keeps its defaults. Nested At calls build
  // the full path, so a bad sequence in the spec is reported as
  // "TrellisEntity.spec.enactor.operations.sequence".
  return DecodeTop<TrellisEntity>(j, "TrellisEntity", [](Decoder& d, const json& o, TrellisEntity* e) {
    if (const json* m = Decoder::Find(o, "metadata")) {
      d.At("metadata", [&] {
        // Returning here leaves just this lambda. The remaining sections are still visited, but a
        // failure recorded by Object makes DecodeTop return the error.
        if (!d.Object(*m, "Metadata")) return;
        d.String(*m, "name", &e->Metadata.Name);
        d.String(*m, "orgName", &e->Metadata.Org);
        d.String(*m, "virtualDataCenterName", &e->Metadata.Vdc);
        d.String(*m, "site", &e->Metadata.Site);
      });
    }
    if (const json* s = Decoder::Find(o, "spec")) {
      d.At("spec", [&] {
        if (!d.Object(*s, "Spec")) return;
        d.String(*s, "capiYaml", &e->Spec.CapiYaml);
        if (const json* en = Decoder::Find(*s, "enactor")) {
          d.At("enactor", [&] {
            if (d.Object(*en, "EnactorSpec")) DecodeSpecInto(d, *en, &e->Spec.ENACTOR);
          });
        }
      });
    }
    d.String(o, "apiVersion", &e->ApiVersion);
    if (const json* st = Decoder::Find(o, "status")) {
      d.At("status", [&] {
        if (!d.Object(*st, "Status")) return;
        d.Map(*st, "trellis", &e->Status.TRELLISStatus);
        if (const json* en = Decoder::Find(*st, "enactor")) {
          d.At("enactor", [&] {
            if (d.Object(*en, "EnactorStatus")) DecodeStatusInto(d, *en, &e->Status.ENACTORStatus);
          });
        }
      });
    }
    d.String(o, "kind", &e->Kind);
  });
}

Result<TrellisEntity> DecodeTrellisEntityText(std::string_view text) {
  auto j = enactor::json::Parse(text);
  // A syntax error is passed on unchanged; it comes from the parser and names no record or field.
  if (!j.ok()) return j.error();
  return DecodeTrellisEntity(*j);
}

Result<EnactorSpec> ConvertMapToEnactorSpec(const json& m) {
  // This check must precede decoding. List copies the elements of "values" without looking at
  // them, so a NaN there would otherwise end up in the spec unreported.
  if (auto e = Unencodable(m)) {
    return enactor::Error::WithCause(fmt::format("failed to marshal Enactor spec map to EnactorSpec: [{}]", e->text()),
                                     *e);
  }
  auto r = DecodeEnactorSpec(m);
  if (!r.ok()) {
    return enactor::Error::WithCause(
        fmt::format("failed to unmarshal entity byte array to EnactorSpec: [{}]", r.error().text()), r.error());
  }
  return r;
}

Result<json> ConvertEnactorSpecToMap(const EnactorSpec& s) {
  json m = ToJson(s);
  // ToJson itself reports no errors, but the free-form Values of an operation may hold a NaN or
  // infinite number, which is caught here before the map is handed out.
  if (auto e = Unencodable(m)) {
    return enactor::Error::WithCause(
        fmt::format("failed to marshal Enactor spec in RDE to byte array: [{}]", e->text()), *e);
  }
  return m;
}

Result<EnactorStatus> ConvertMapToEnactorStatus(const json& m) {
  // Same two stages as for the spec: unencodable numbers first, then the decode, each with its own
  // error text and the underlying error kept as the cause.
  if (auto e = Unencodable(m)) {
    return enactor::Error::WithCause(
        fmt::format("failed to marshal Enactor status map to EnactorStatus: [{}]", e->text()), *e);
  }
  auto r = DecodeEnactorStatus(m);
  if (!r.ok()) {
    return enactor::Error::WithCause(
        fmt::format("failed to unmarshal Enactor status map to EnactorStatus: [{}]", r.error().text()), r.error());
  }
  return r;
}

Result<json> ConvertEnactorStatusToMap(const EnactorStatus& s) {
  json m = ToJson(s);
  // Free-form content reaches the status through additionalDetails of events and errors and
  // through the values of operations in the retry set.
  if (auto e = Unencodable(m)) {
    return enactor::Error::WithCause(
        fmt::format("failed to marshal Enactor status in RDE to byte array: [{}]", e->text()), *e);
  }
  return m;
}

// Every operation field and the time stamp must match, so the same operation that failed at two
// different times counts as two entries. Values are compared as JSON: null and [] differ, while 1
// and 1.0 are equal.
bool DeepEqual(const FailedOperation& a, const FailedOperation& b) {
  const OperationSpec& x = a.Operation;
  const OperationSpec& y = b.Operation;
  return x.Verb == y.Verb && x.Name == y.Name && x.ValueType == y.ValueType && x.Sequence == y.Sequence &&
         x.ForceDelete == y.ForceDelete && x.RetryUntilSuccess == y.RetryUntilSuccess && x.Values == y.Values &&
         a.CreateTimeStamp == b.CreateTimeStamp;
}

// Returns a new list in the original order and leaves `set` unchanged. All entries equal to
// `entry` are dropped, not just the first; without a match the result is a full copy.
std::vector<FailedOperation> RemoveOperationFromRetrySet(const std::vector<FailedOperation>& set,
                                                         const FailedOperation& entry) {
  std::vector<FailedOperation> out;
  for (const auto& f : set) {
    if (!DeepEqual(f, entry)) out.push_back(f);
  }
  return out;
}

// Splits the id at each colon, keeping empty parts, and tests the fourth and fifth of exactly six.
// "urn:x:type:tolvane:trellisCluster:1.0.0" matches. The last part may hold anything, even
// nothing, but one more colon makes seven parts and the answer false.
bool IsTrellisEntityType(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = id.find(':', start);
    parts.push_back(id.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    // The last part is pushed before this test, so an id without a colon still yields one part.
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts.size() == 6 && parts[3] == "tolvane" && parts[4] == "trellisCluster";
}

std::string UnsupportedVerbError::Error() const { return fmt::format("unsupported verb: [{}]", Verb); }
std::string UnsupportedValueTypeError::Error() const {
  return fmt::format("unsupported value type [{}] for verb [{}]", ValueType, Verb);
}
std::string NonTrellisEntityError::Error() const {
  return fmt::format("Non TRELLIS entity type found: [{}]", EntityTypeID);
}

// The ToError overloads attach the typed struct as a detail next to its text, so the verb, value
// type or id stays available as a field and need not be parsed out of the message.
enactor::Error ToError(const UnsupportedVerbError& e) { return enactor::Error(e.Error()).WithDetail(e); }
enactor::Error ToError(const UnsupportedValueTypeError& e) { return enactor::Error(e.Error()).WithDetail(e); }
enactor::Error ToError(const NonTrellisEntityError& e) { return enactor::Error(e.Error()).WithDetail(e); }
enactor::Error EmptyYamlLinkListError() { return enactor::Error(kEmptyYamlLinkList); }

}  // namespace enactor::rde
