/*
 * Turns response bodies into plain record structs, from XML through pugixml and from JSON through
 * nlohmann::json. An XML decoder parses into a local document, then copies attributes and child
 * texts out of the root; a JSON decoder passes a lambda to DecodeObject, which parses, insists on
 * an object and converts exceptions into a Status. Fields are written directly into the record, so
 * a failed decode can leave it partly filled. List fields read from XML are appended to, so those
 * decoders expect a freshly constructed record.
 */
#include "stratum/orbit/types/records.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/json.h"
#include "stratum/orbit/types/xml_util.h"

namespace orbit::types {
namespace {

using namespace xml;  // NOLINT: the record decoders read XML throughout

using enactor::Status;
using json = nlohmann::json;

// Decodes a JSON object and hands it to `fill`; JSON and type errors become Errors.
// The error for a body that did not parse: "unexpected end of JSON input" or "invalid
// character 'c' at offset N" (N counted from 0), or the parser's own for a document nested
// too deeply or a number out of range.
enactor::Error JsonError(std::string_view body, const enactor::Error& err) {
  // Without a recorded position the parser's error passes through unchanged. With one, an index at
  // or past the end means truncated input: index 5 in the five-byte body {"a": reads as an
  // unexpected end, whereas index 5 in {"a":x} names the character x.
  const auto* at = err.detail<enactor::json::SyntaxErrorAt>();
  if (at == nullptr) return err;
  if (at->index >= body.size()) return enactor::Error("unexpected end of JSON input");
  return enactor::Error(fmt::format("invalid character '{}' at offset {}", body[at->index], at->index));
}

// The callback runs only for a JSON object. It may throw nlohmann exceptions freely, since they
// are caught here; other exception types pass through to the caller.
template <class Fill>
Status DecodeObject(std::string_view body, const char* type_name, Fill fill) {
  auto parsed = enactor::json::Parse(body);
  if (!parsed.ok()) return JsonError(body, parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) {
    // The substr drops the leading asterisk of kTypeName, so an array body given to Role reports
    // "cannot unmarshal array into value of type types.Role". The type name must therefore not be
    // empty.
    return enactor::Error(fmt::format("json: cannot unmarshal {} into value of type {}", j.type_name(),
                                      std::string_view(type_name).substr(1)));
  }
  try {
    fill(j);
  } catch (const json::exception& e) {
    return enactor::Error(fmt::format("json: cannot unmarshal into {}: {}", type_name, e.what()));
  }
  return enactor::OkStatus();
}

// An absent key and an explicit null both leave the target at its current value, normally the
// member's default. A value of the wrong kind, such as a number for a string field, makes get
// throw, which DecodeObject turns into an error. A fractional number read into an integer field is
// truncated instead.
template <class T>
void Get(const json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) *out = it->get<T>();
}

}  // namespace

// Checks syntax alone: an array, a number or a string passes as well as an object, unlike in
// DecodeObject.
Status CheckJson(std::string_view body) {
  auto parsed = enactor::json::Parse(body);
  if (!parsed.ok()) return JsonError(body, parsed.error());
  return enactor::OkStatus();
}

std::string Error::Text() const { return fmt::format("API Error: {}: {}", MajorErrorCode, Message); }

Status Error::DecodeXml(std::string_view body) {
  // The document owns the tree and root is merely a handle into it, so doc must live until the
  // last value has been copied out. The other XML decoders follow the same pattern.
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  Message = Attr(*root, "message");
  MinorErrorCode = Attr(*root, "minorErrorCode");
  VendorSpecificErrorCode = Attr(*root, "vendorSpecificErrorCode");
  StackTrace = Attr(*root, "stackTrace");
  // Converted last, so the text fields are already set when the number fails to parse and its
  // error is returned.
  return ParseInt(Attr(*root, "majorErrorCode"), &MajorErrorCode);
}

Status Error::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "message", &Message);
    Get(j, "majorErrorCode", &MajorErrorCode);
    Get(j, "minorErrorCode", &MinorErrorCode);
    Get(j, "vendorSpecificErrorCode", &VendorSpecificErrorCode);
    Get(j, "stackTrace", &StackTrace);
  });
}

std::string OpenApiError::Text() const { return fmt::format("{} - {}", MinorErrorCode, Message); }

Status OpenApiError::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "minorErrorCode", &MinorErrorCode);
    Get(j, "message", &Message);
    Get(j, "stackTrace", &StackTrace);
  });
}

// Here the values come from child elements of the root, whereas Error reads its own from
// attributes.
Status OpenApiError::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  MinorErrorCode = ChildText(*root, "minorErrorCode");
  Message = ChildText(*root, "message");
  StackTrace = ChildText(*root, "stackTrace");
  return enactor::OkStatus();
}

Status SupportedVersions::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  for (auto n : root->children()) {
    if (n.type() != pugi::node_element || !Named(n, "VersionInfo")) continue;
    VersionInfo info{ChildText(n, "Version"), ChildText(n, "LoginUrl"), ChildText(n, "ProviderLoginUrl"), {}};
    // Deprecated has three states: true or 1 sets it to true, false or 0 to false, and a missing
    // attribute or any other text leaves it unset.
    std::string deprecated = Attr(n, "deprecated");
    if (deprecated == "true" || deprecated == "1") info.Deprecated = true;
    if (deprecated == "false" || deprecated == "0") info.Deprecated = false;
    VersionInfos.push_back(std::move(info));
  }
  return enactor::OkStatus();
}

Status ApiTokenRefresh::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "access_token", &AccessToken);
    Get(j, "token_type", &TokenType);
    Get(j, "expires_in", &ExpiresIn);
    Get(j, "refresh_token", &RefreshToken);
    Get(j, "updated_by", &UpdatedBy);
    Get(j, "updated_on", &UpdatedOn);
  });
}

Status OrgList::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  for (auto n : root->children()) {
    // Text and comment nodes are skipped, and elements named neither Org nor Link are ignored.
    // Both lists keep document order.
    if (n.type() != pugi::node_element) continue;
    if (Named(n, "Org")) Org.push_back(ReadReference(n));
    if (Named(n, "Link")) Link.push_back(ReadReference(n));
  }
  return enactor::OkStatus();
}

}  // namespace orbit::types

namespace orbit::types {
namespace {

using enactor::Status;
using json = nlohmann::json;
using namespace xml;  // NOLINT

// Looks at direct children only, so links nested inside other elements are not collected.
void ReadLinks(const pugi::xml_node& n, std::vector<Reference>* out) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && Named(c, "Link")) out->push_back(ReadReference(c));
  }
}

// What organisations and VDCs share: identity attributes, description, enabled flag, links.
template <class Record>
void ReadEntity(const pugi::xml_node& n, Record* r) {
  // The template relies on member names alone: a record type used with it must have all the fields
  // assigned here, plus a Link vector.
  r->HREF = Attr(n, "href");
  r->Type = Attr(n, "type");
  r->ID = Attr(n, "id");
  r->OperationKey = Attr(n, "operationKey");
  r->Name = Attr(n, "name");
  r->Description = ChildText(n, "Description");
  r->IsEnabled = ParseBool(ChildText(n, "IsEnabled"));
  ReadLinks(n, &r->Link);
}

// References under a container element: <Vdcs><Vdc .../></Vdcs>.
void ReadContained(const pugi::xml_node& n, const char* container, std::vector<Reference>* out) {
  pugi::xml_node box = Child(n, container);
  // A missing container is not an error and leaves the list as it was.
  if (!box) return;
  for (auto c : box.children()) {
    // The names of the contained elements are not compared, which lets one function serve VDC,
    // role and right references alike.
    if (c.type() == pugi::node_element) out->push_back(ReadReference(c));
  }
}

// Returns an empty list when the key is absent or its value is no array. Each array element yields
// one entry, a non-object one a blank entry, so positions match the source: ["x",
// {"name":"a","id":"1"}] gives a blank reference, then a with id 1. A wrongly typed name or id
// still throws to DecodeObject.
std::vector<OpenApiReference> References(const json& j, const char* key) {
  std::vector<OpenApiReference> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    OpenApiReference ref;
    if (r.is_object()) {
      Get(r, "name", &ref.Name);
      Get(r, "id", &ref.ID);
    }
    out.push_back(std::move(ref));
  }
  return out;
}

}  // namespace

Status Org::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  ReadEntity(*root, this);
  FullName = ChildText(*root, "FullName");
  return enactor::OkStatus();
}

Status AdminOrg::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  // pugixml treats a namespace declaration as an ordinary attribute, so it can be read by its
  // exact name. When it is absent, value() yields an empty string, not a null pointer.
  Xmlns = root->attribute("xmlns").value();
  ReadEntity(*root, this);
  FullName = ChildText(*root, "FullName");
  ReadContained(*root, "Vdcs", &Vdcs);
  ReadContained(*root, "RoleReferences", &RoleReferences);
  ReadContained(*root, "RightReferences", &RightReferences);
  return enactor::OkStatus();
}

// The return type is looked up at namespace scope and means enactor::Status. Inside the body, the
// member of the same name hides it, so Status there is the integer field.
Status Vdc::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  ReadEntity(*root, this);
  AllocationModel = ChildText(*root, "AllocationModel");
  return ParseInt(Attr(*root, "status"), &Status);
}

// Scans in stored order and returns the first match. An absent attribute and one with an empty
// value look the same to the caller. Names are compared without a namespace prefix, because the
// query decoder strips it when storing them.
std::string QueryRecord::Attr(std::string_view name) const {
  for (const auto& [k, v] : Attributes) {
    if (k == name) return v;
  }
  return {};
}

QueryResultOrgVdcRecordType QueryResultOrgVdcRecordType::From(const QueryRecord& r) {
  // Aggregate initialisation goes by position, so these values must stay in the order in which the
  // struct declares its fields. Most are strings, and swapping two of them would still compile.
  return QueryResultOrgVdcRecordType{
      r.Attr("href"),   r.Attr("name"),           r.Attr("orgName"), r.Attr("org"), ParseBool(r.Attr("isEnabled")),
      r.Attr("status"), r.Attr("allocationModel")};
}

Status QueryResultRecordsType::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  HREF = Attr(*root, "href");
  Type = Attr(*root, "type");
  Name = Attr(*root, "name");
  // A page number or size that fails to parse ends the decode before any record is read.
  if (auto st = ParseInt(Attr(*root, "page"), &Page); !st.ok()) return st;
  if (auto st = ParseInt(Attr(*root, "pageSize"), &PageSize); !st.ok()) return st;
  if (std::string total = Attr(*root, "total"); !total.empty()) {
    char* end = nullptr;
    Total = std::strtod(total.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end pointer must reach the end of
    // the text: "25.0" is accepted as 25, while "25x" stops after two characters and is an error.
    // A missing or empty total skips this block and leaves Total alone.
    if (end != total.c_str() + total.size()) {
      return enactor::Error(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", total));
    }
  }
  for (auto c : root->children()) {
    if (c.type() != pugi::node_element) continue;
    if (Named(c, "Link")) {
      Link.push_back(ReadReference(c));
      continue;
    }
    QueryRecord rec;
    for (auto a : c.attributes()) rec.Attributes.emplace_back(LocalName(a.name()), a.value());
    // Any element other than Link becomes a record, filed under its name without prefix;
    // operator[] creates the group on first use. Two OrgVdcRecord elements and one Link give a
    // single group of two records. Order is kept within a group, but not between groups.
    Records[LocalName(c.name())].push_back(std::move(rec));
  }
  return enactor::OkStatus();
}

Status Role::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "id", &ID);
    Get(j, "name", &Name);
    Get(j, "description", &Description);
    Get(j, "bundleKey", &BundleKey);
    Get(j, "readOnly", &ReadOnly);
  });
}

Status Right::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "name", &Name);
    Get(j, "id", &ID);
    Get(j, "description", &Description);
    Get(j, "bundleKey", &BundleKey);
    Get(j, "category", &Category);
    Get(j, "serviceNamespace", &ServiceNamespace);
    Get(j, "rightType", &RightType);
    // Assigned rather than merged, so an absent key empties the list, where Get would leave the
    // old value.
    ImpliedRights = References(j, "impliedRights");
  });
}

Status OpenApiPages::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "resultTotal", &ResultTotal);
    Get(j, "pageCount", &PageCount);
    Get(j, "page", &Page);
    Get(j, "pageSize", &PageSize);
    // An explicit null is stored here as the text null, whereas for values it leaves the string as
    // it was.
    if (auto it = j.find("associations"); it != j.end()) Associations = it->dump();
    // dump writes the parsed value anew, so whitespace goes and object keys come out sorted: [
    // {"b":1, "a":2} ] becomes [{"a":2,"b":1}]. That the value is an array is not checked here;
    // SplitJsonArray rejects other kinds when given this text.
    if (auto it = j.find("values"); it != j.end() && !it->is_null()) Values = it->dump();
  });
}

Status CurrentSessionInfo::DecodeJson(std::string_view body) {
  return DecodeObject(body, kTypeName, [this](const json& j) {
    Get(j, "id", &ID);
    // A user or org that is missing or no object is passed over, leaving its name and id as they
    // were.
    if (auto it = j.find("user"); it != j.end() && it->is_object()) {
      Get(*it, "name", &User.Name);
      Get(*it, "id", &User.ID);
    }
    if (auto it = j.find("org"); it != j.end() && it->is_object()) {
      Get(*it, "name", &Org.Name);
      Get(*it, "id", &Org.ID);
    }
    Get(j, "location", &Location);
    // Stays unset when the key is absent or null, which keeps that case distinct from an empty
    // array, stored as an empty vector. A non-string element fails the whole decode.
    if (auto it = j.find("roles"); it != j.end() && !it->is_null()) Roles = it->get<std::vector<std::string>>();
    RoleRefs = References(j, "roleRefs");
    Get(j, "sessionIdleTimeoutMinutes", &SessionIdleTimeoutMinutes);
  });
}

Status AdminInfo::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  HREF = Attr(*root, "href");
  Description = ChildText(*root, "Description");
  return enactor::OkStatus();
}

Status SplitJsonArray(std::string_view body, std::vector<std::string>* elements) {
  auto parsed = enactor::json::Parse(body);
  if (!parsed.ok()) return JsonError(body, parsed.error());
  const json& j = *parsed;
  if (!j.is_array()) return enactor::Error(fmt::format("json: cannot unmarshal {} into a list", j.type_name()));
  // Each element is serialised separately, so a piece is itself valid JSON that a DecodeJson can
  // take. Strings keep their quotes: [1,"a"] appends 1 and "a" with its quotes. An empty array
  // appends nothing and succeeds, and entries already in the vector stay in front.
  for (const auto& e : j) elements->push_back(e.dump());
  return enactor::OkStatus();
}

}  // namespace orbit::types
