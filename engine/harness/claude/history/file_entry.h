// Entries of the history index file: one per indexed transcript file, with
// the stamps that tell whether the file changed since it was indexed. Keys
// are single letters to keep the index small.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fields.h"
#include "base/json/read.h"
#include "base/json/write.h"

namespace quorrin::history {

struct FileStamp {
  uint64_t i = 0;  // inode number
  uint64_t z = 0;  // size in bytes
  int64_t n = 0;   // modification time, ns since the epoch
  bool operator==(const FileStamp&) const = default;
};

struct Stamp {
  FileStamp f;
  std::optional<FileStamp> t;
  bool operator==(const Stamp&) const = default;
};

struct FileEntry {
  std::string s;
  uint64_t i = 0;
  uint64_t o = 0;
  int64_t m = 0;
  std::optional<std::string> c;
  std::optional<std::string> b;
  std::optional<std::string> a;
  std::optional<std::string> r;
  std::optional<std::string> t;
  std::optional<int64_t> f;
  std::optional<int64_t> l;
  std::vector<std::string> p;
  std::optional<Stamp> z;
  bool operator==(const FileEntry&) const = default;
};

constexpr auto json_record(std::type_identity<FileStamp>) {
  using namespace json;
  return record<FileStamp>("struct FileStamp", field("i", &FileStamp::i), field("z", &FileStamp::z),
                           field("n", &FileStamp::n));
}
constexpr auto json_record(std::type_identity<Stamp>) {
  using namespace json;
  return record<Stamp>("struct Stamp", field("f", &Stamp::f), field("t", &Stamp::t, defaulted, omit_absent));
}
constexpr auto json_record(std::type_identity<FileEntry>) {
  using namespace json;
  using T = FileEntry;
  return record<T>("struct FileEntry", field("s", &T::s), field("i", &T::i), field("o", &T::o), field("m", &T::m),
                   field("c", &T::c, defaulted, omit_absent), field("b", &T::b, defaulted, omit_absent),
                   field("a", &T::a, defaulted, omit_absent), field("r", &T::r, defaulted, omit_absent),
                   field("t", &T::t, defaulted, omit_absent), field("f", &T::f, defaulted, omit_absent),
                   field("l", &T::l, defaulted, omit_absent), field("p", &T::p, defaulted, omit_absent),
                   field("z", &T::z, defaulted, omit_absent));
}

template <class C>
json::Result file_stamp_read(const C& c, FileStamp& out) {
  return json::read_into(c, out);
}
template <class C>
json::Result file_entry_read(const C& c, FileEntry& out) {
  return json::read_into(c, out);
}

}  // namespace quorrin::history
