// Long texts from short inputs, so that nesting far past the fuzzer's input size limit is
// reached. An input that begins with 0x01 reads: 0x01, a count (two bytes, big-endian),
// then five pieces separated by NUL bytes, "head\0open\0middle\0close\0tail", and stands
// for head + open * count + middle + close * count + tail. Any other input is its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace enactor::fuzz {

inline std::string_view Amplify(const uint8_t* data, size_t size, std::string& storage) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size < 3 || data[0] != 0x01) return in;
  size_t count = (size_t{data[1]} << 8) | data[2];
  std::string_view piece[5];
  std::string_view rest = in.substr(3);
  for (int i = 0; i < 4; ++i) {
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return in;
    piece[i] = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
  }
  piece[4] = rest;
  const std::string_view head = piece[0], open = piece[1], middle = piece[2], close = piece[3], tail = piece[4];
  // At most 256 KiB repeated, to keep each run quick; nesting 10001 deep takes 20 KB.
  if ((open.size() + close.size()) * count > (size_t{256} << 10)) return in;
  storage.clear();
  storage.reserve(head.size() + middle.size() + tail.size() + (open.size() + close.size()) * count);
  storage.append(head);
  for (size_t i = 0; i < count; ++i) storage.append(open);
  storage.append(middle);
  for (size_t i = 0; i < count; ++i) storage.append(close);
  storage.append(tail);
  return storage;
}

}  // namespace enactor::fuzz
