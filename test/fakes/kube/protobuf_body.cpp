/*
 * Walks the protobuf wire format by hand, without generated message classes, and builds JSON from
 * it. DecodeProtobufObject checks the prefix, takes the kind and the raw object from the envelope
 * and hands both to Typed, which passes the metadata on to ObjectMeta. Each level goes through
 * ForEach, so a nested message is a callback that runs ForEach again on the bytes of one field.
 * Those bytes are views into the request body, which must therefore outlive the decoding. A
 * malformed field at a level that is read ends the whole decode, while well-formed fields with
 * unknown numbers are skipped.
 */
#include "fakes/kube/protobuf_body.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

namespace enactor::fakes {
namespace {

using nlohmann::json;

// One field of a message: its number, wire type and value (a number, or the bytes of a
// length-delimited field).
struct Field {
  std::uint32_t number = 0;
  int wire = 0;
  std::uint64_t number_value = 0;
  std::string_view bytes;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }

  // The next field; an error for anything malformed or of a wire type protobuf no longer uses.
  Result<Field> Next() {
    auto key = Varint();
    if (!key.ok()) return key.error();
    Field f;
    // The key packs both parts: 0x62 is 98, so the field number is 98 >> 3 = 12 and the wire type
    // is 98 & 7 = 2.
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.wire = static_cast<int>(*key & 7);
    switch (f.wire) {
      case 0: {
        auto v = Varint();
        if (!v.ok()) return v.error();
        f.number_value = *v;
        return f;
      }
      case 1:
      case 5: {
        // Fixed-size values are stepped over and not kept, so number_value stays 0 for them; no
        // field read here has these wire types.
        size_t n = f.wire == 1 ? 8 : 4;
        if (data_.size() - pos_ < n) return Error("protobuf: truncated fixed-size field");
        pos_ += n;
        return f;
      }
      case 2: {
        auto len = Varint();
        if (!len.ok()) return len.error();
        // The length is compared with what is left rather than added to pos_, since a huge length
        // could wrap the sum. pos_ never exceeds the size, so the subtraction cannot wrap.
        if (*len > data_.size() - pos_) return Error("protobuf: a length-delimited field runs past the end");
        f.bytes = data_.substr(pos_, static_cast<size_t>(*len));
        pos_ += static_cast<size_t>(*len);
        return f;
      }
      default:
        return Error(fmt::format("protobuf: unsupported wire type {}", f.wire));
    }
  }

 private:
  Result<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    // The shifts 0 to 63 allow ten bytes; a tenth that still has its high bit set falls through to
    // the error.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Error("protobuf: truncated varint");
      auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Error("protobuf: varint longer than 10 bytes");
  }
  std::string_view data_;
  size_t pos_ = 0;
};

// Calls `each` for every field of `msg`.
Status ForEach(std::string_view msg, const std::function<Status(const Field&)>& each) {
  Reader r(msg);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f.ok()) return f.error();
    // The first error of the callback stops the walk, so fields after it are not looked at.
    if (auto s = each(*f); !s.ok()) return s;
  }
  return OkStatus();
}

// A map<string, string|bytes> entry (key 1, value 2).
Status MapEntry(std::string_view entry, json& into, bool bytes_as_base64);

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  // One or two bytes remain and are padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i < in.size()) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Status MapEntry(std::string_view entry, json& into, bool bytes_as_base64) {
  // Both start empty, so an entry that leaves out its key or value still yields a pair, with an
  // empty string for the absent part.
  std::string key, value;
  auto s = ForEach(entry, [&](const Field& f) {
    if (f.wire != 2) return OkStatus();
    if (f.number == 1) key = std::string(f.bytes);
    if (f.number == 2) value = bytes_as_base64 ? Base64(f.bytes) : std::string(f.bytes);
    return OkStatus();
  });
  if (!s.ok()) return s;
  // The caller passes a member that operator[] may just have created as null; it becomes an object
  // here. A repeated key keeps the value of its last entry.
  if (!into.is_object()) into = json::object();
  into[key] = value;
  return OkStatus();
}

// The fields of ObjectMeta a create carries (the server sets the rest).
Result<json> ObjectMeta(std::string_view msg) {
  json meta = json::object();
  auto s = ForEach(msg, [&](const Field& f) -> Status {
    if (f.wire != 2) return OkStatus();
    switch (f.number) {
      case 1:
        meta["name"] = std::string(f.bytes);
        break;
      case 2:
        meta["generateName"] = std::string(f.bytes);
        break;
      case 3:
        meta["namespace"] = std::string(f.bytes);
        break;
      case 11:
        return MapEntry(f.bytes, meta["labels"], false);
      case 12:
        return MapEntry(f.bytes, meta["annotations"], false);
      case 14:
        // push_back turns the null member into an array on first use, so a message without
        // finalizers leaves the member out.
        meta["finalizers"].push_back(std::string(f.bytes));
        break;
      default:
        break;
    }
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  return meta;
}

// The typed object `raw` of `kind`, with the fields its typed kubectl commands set.
Result<json> Typed(const std::string& kind, std::string_view raw) {
  json obj = {{"apiVersion", "v1"}, {"kind", kind}};
  auto s = ForEach(raw, [&](const Field& f) -> Status {
    if (f.number == 1 && f.wire == 2) {
      auto meta = ObjectMeta(f.bytes);
      if (!meta.ok()) return meta.error();
      // A second metadata field would replace the first as a whole; the two are not merged.
      obj["metadata"] = std::move(*meta);
      return OkStatus();
    }
    if (kind == "ConfigMap") {
      if (f.number == 2 && f.wire == 2) return MapEntry(f.bytes, obj["data"], false);
      if (f.number == 3 && f.wire == 2) return MapEntry(f.bytes, obj["binaryData"], true);
      if (f.number == 4 && f.wire == 0) obj["immutable"] = f.number_value != 0;
    } else if (kind == "Secret") {
      // Secret data is raw bytes on the wire but base64 text in the JSON form, unlike stringData,
      // which is copied as it is.
      if (f.number == 2 && f.wire == 2) return MapEntry(f.bytes, obj["data"], true);
      if (f.number == 3 && f.wire == 2) obj["type"] = std::string(f.bytes);
      if (f.number == 4 && f.wire == 2) return MapEntry(f.bytes, obj["stringData"], false);
      if (f.number == 5 && f.wire == 0) obj["immutable"] = f.number_value != 0;
    } else if (kind == "Namespace") {
      if (f.number == 2 && f.wire == 2) {
        return ForEach(f.bytes, [&](const Field& g) {
          if (g.number == 1 && g.wire == 2) obj["spec"]["finalizers"].push_back(std::string(g.bytes));
          return OkStatus();
        });
      }
    } else if (kind == "ServiceAccount") {
      if (f.number == 4 && f.wire == 0) obj["automountServiceAccountToken"] = f.number_value != 0;
    }
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  // Callers find a metadata object even when the message carried none.
  if (!obj.contains("metadata")) obj["metadata"] = json::object();
  return obj;
}

}  // namespace

Result<json> DecodeProtobufObject(std::string_view body) {
  // The length is given because the literal holds a zero byte at which a plain C string would end.
  static constexpr std::string_view kMagic("k8s\0", 4);
  // A body shorter than four bytes fails this comparison, so the substr(4) below cannot throw.
  if (body.substr(0, 4) != kMagic) return Error("protobuf: the body does not start with the Kubernetes magic bytes");
  std::string api_version, kind;
  std::string_view raw;
  bool have_raw = false;
  auto s = ForEach(body.substr(4), [&](const Field& f) -> Status {
    if (f.wire != 2) return OkStatus();
    if (f.number == 1) {
      return ForEach(f.bytes, [&](const Field& g) {
        if (g.wire == 2 && g.number == 1) api_version = std::string(g.bytes);
        if (g.wire == 2 && g.number == 2) kind = std::string(g.bytes);
        return OkStatus();
      });
    }
    if (f.number == 2) {
      raw = f.bytes;
      // A separate flag, because an object with no fields set has empty bytes and still counts as
      // present.
      have_raw = true;
    }
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  if (!have_raw) return Error("protobuf: the envelope carries no object");
  if (api_version != "v1" ||
      (kind != "Namespace" && kind != "ConfigMap" && kind != "Secret" && kind != "ServiceAccount")) {
    return Error(fmt::format("protobuf bodies of {} {} are not decoded here", api_version, kind));
  }
  return Typed(kind, raw);
}

}  // namespace enactor::fakes
