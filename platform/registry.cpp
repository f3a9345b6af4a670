#include "platform/registry.h"

#include <boost/json.hpp>

#include "base/fs/fs.h"
#include "base/text/ascii.h"
#include "platform/folders.h"

namespace quorrin::platform {

namespace bj = boost::json;

namespace {

struct Opened {
  std::filesystem::path file;
  fs::LockFile lock;
  bj::object keys;
};

std::optional<Opened> registry_open() {
  auto file = registry_file();
  if (!file) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  auto lock = fs::LockFile::acquire(file->string() + ".lock");
  if (!lock) return std::nullopt;
  Opened o{*file, std::move(*lock), {}};
  if (auto text = fs::read_file(*file)) {
    boost::system::error_code pec;
    auto v = bj::parse(*text, pec);
    if (!pec && v.is_object()) o.keys = std::move(v.get_object());
    // A corrupt file is kept aside, not overwritten.
    else if (!text->empty()) (void)fs::quarantine(*file, ".corrupt");
  }
  return o;
}

bool registry_store(const Opened& o) {
  return fs::atomic_write(o.file, bj::serialize(o.keys), fs::AtomicWriteOptions{.mode = 0600}).has_value();
}

// Key paths compare without regard to ASCII case, as Windows' do.
std::string key_norm(std::string_view k) {
  std::string out = text::ascii_lower(k);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::filesystem::path> registry_file(const Environment& env) {
  auto dir = roaming_app_data(env);
  if (!dir) return std::nullopt;
  return *dir / "hkcu-registry.json";
}

bool registry_set_string(std::string_view subkey, std::optional<std::string_view> name, std::string_view data) {
  auto o = registry_open();
  if (!o) return false;
  auto& values = o->keys[key_norm(subkey)];
  if (!values.is_object()) values = bj::object{};
  values.get_object()[name ? *name : std::string_view()] = data;
  return registry_store(*o);
}

std::optional<std::string> registry_get_string(std::string_view subkey, std::optional<std::string_view> name) {
  auto o = registry_open();
  if (!o) return std::nullopt;
  auto* values = o->keys.if_contains(key_norm(subkey));
  if (!values || !values->is_object()) return std::nullopt;
  auto* v = values->get_object().if_contains(name ? *name : std::string_view());
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool registry_delete_tree(std::string_view subkey) {
  auto o = registry_open();
  if (!o) return false;
  std::string key = key_norm(subkey);
  bool found = false;
  for (auto it = o->keys.begin(); it != o->keys.end();) {
    std::string_view k = it->key();
    if (k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '\\')) {
      it = o->keys.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (!found) return false;
  return registry_store(*o);
}

}  // namespace quorrin::platform
