/*
 * Reads a content value by its JSON kind and builds harness input items from it in two ways. The
 * muse side passes array elements and "parts" through unchanged and gathers a display text beside
 * them. The codex side rebuilds each item from the members it knows and skips the rest.
 */
#include "engine/harness/jsonrpc/content.h"

#include <boost/json/object.hpp>

namespace quorrin::jsonrpc {

namespace {

const boost::json::string* string_member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->value().if_string();
}

boost::json::object text_item(std::string_view text) {
  boost::json::object o;
  o.reserve(2);
  o.emplace("type", "text");
  o.emplace("text", text);
  return o;
}

// The image's path: its own "path", else its source's "path", else its
// source's "url".
const boost::json::string* image_path(const boost::json::object& o) {
  // A "path" that is not a string reads as absent, so {"path":7,"source":{"path":"/src"}} gives
  // "/src".
  if (const auto* p = string_member(o, "path")) return p;
  auto src = o.find("source");
  if (src == o.end() || !src->value().is_object()) return nullptr;
  const auto& so = src->value().get_object();
  if (const auto* p = string_member(so, "path")) return p;
  return string_member(so, "url");
}

}  // namespace

std::optional<MuseContent> muse_user_content(const boost::json::value& content) {
  MuseContent out;
  if (const auto* s = content.if_string()) {
    out.items.push_back(text_item(*s));
    out.display_text = std::string(*s);
    return out;
  }
  if (const auto* a = content.if_array()) {
    out.items = *a;
    bool first = true;
    for (const auto& e : *a) {
      const auto* o = e.if_object();
      if (!o) continue;
      const auto* t = string_member(*o, "text");
      if (!t) continue;
      // A flag, not a test for empty text, decides the separator: two empty texts still give "\n".
      if (!first) out.display_text += '\n';
      out.display_text.append(t->data(), t->size());
      first = false;
    }
    return out;
  }
  if (const auto* o = content.if_object()) {
    auto parts = o->find("parts");
    if (parts == o->end() || !parts->value().is_array()) return std::nullopt;
    out.items = parts->value().get_array();
    // A missing or non-string displayText leaves the text empty; only "parts" is required.
    if (const auto* d = string_member(*o, "displayText")) out.display_text = std::string(*d);
    return out;
  }
  return std::nullopt;
}

std::optional<boost::json::array> codex_user_content(const boost::json::value& content) {
  boost::json::array items;
  if (const auto* s = content.if_string()) {
    items.push_back(text_item(*s));
    return items;
  }
  const auto* a = content.if_array();
  if (!a) return std::nullopt;
  for (const auto& e : *a) {
    const auto* o = e.if_object();
    if (!o) continue;
    const auto* type = string_member(*o, "type");
    if (!type) continue;
    if (*type == "text") {
      if (const auto* t = string_member(*o, "text")) items.push_back(text_item(*t));
    } else if (*type == "localImage" || *type == "image") {
      // Both image types come out as "localImage"; an image without a usable path is skipped.
      if (const auto* p = image_path(*o)) {
        boost::json::object img;
        img.reserve(2);
        img.emplace("type", "localImage");
        img.emplace("path", *p);
        items.push_back(std::move(img));
      }
    }
  }
  // Reached for [] and for arrays whose elements were all skipped, so a caller never gets an empty
  // list.
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace quorrin::jsonrpc
