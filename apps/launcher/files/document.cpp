#include "launcher/files/document.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kesu::launcher {
namespace {

namespace json = base::json;

// Builds the document of one buffered node. Containers nest at most 127 levels (the reader's
// limit), so the recursion is bounded.
Document from_content(const json::Content& content, std::uint32_t index) {
  const json::ContentNode& node = content.nodes[index];
  switch (node.kind) {
    case json::Kind::boolean:
      return node.boolean;
    case json::Kind::number:
      switch (node.number.type) {
        case json::Number::Type::u64:
          return node.number.u;
        case json::Number::Type::i64:
          return node.number.i;
        case json::Number::Type::f64:
          return node.number.f;
      }
      break;
    case json::Kind::string:
      return WipedText(node.text);
    case json::Kind::array: {
      Document out = Document::array();
      auto& array = out.get_ref<Document::array_t&>();
      array.reserve(node.count);
      for (std::uint32_t i = 0, child = index + 1; i < node.count; ++i) {
        array.push_back(from_content(content, child));
        child = content.nodes[child].next;
      }
      return out;
    }
    case json::Kind::object: {
      Document out = Document::object();
      auto& object = out.get_ref<DocumentObject&>();
      for (std::uint32_t i = 0, child = index + 1; i < node.count; ++i) {
        const json::ContentNode& member = content.nodes[child];
        object.insert_or_assign(WipedText(member.key), from_content(content, child));
        child = member.next;
      }
      return out;
    }
    case json::Kind::null:
    case json::Kind::none:
      break;
  }
  return nullptr;
}

// The first key that some object of the tree holds twice.
std::optional<std::string_view> repeated_key(const json::Content& content) {
  std::vector<std::string_view> keys;
  for (const json::ContentNode& node : content.nodes) {
    if (node.kind != json::Kind::object || node.count < 2) continue;
    keys.clear();
    for (std::uint32_t i = 0, child = static_cast<std::uint32_t>(&node - content.nodes.data()) + 1;
         i < node.count; ++i) {
      keys.push_back(content.nodes[child].key);
      child = content.nodes[child].next;
    }
    std::ranges::sort(keys);
    if (const auto twice = std::ranges::adjacent_find(keys); twice != keys.end()) return *twice;
  }
  return std::nullopt;
}

void write_members(json::Writer& w, const DocumentObject& object);

void write_value(json::Writer& w, const Document& value) {
  switch (value.type()) {
    case Document::value_t::boolean:
      w.value_bool(value.get<bool>());
      return;
    case Document::value_t::number_unsigned:
      w.value_u64(value.get<std::uint64_t>());
      return;
    case Document::value_t::number_integer:
      w.value_i64(value.get<std::int64_t>());
      return;
    case Document::value_t::number_float:
      w.value_f64(value.get<double>());
      return;
    case Document::value_t::string:
      w.value_string(value.get_ref<const WipedText&>());
      return;
    case Document::value_t::array:
      w.begin_array();
      for (const Document& element : value.get_ref<const Document::array_t&>()) {
        write_value(w, element);
      }
      w.end_array();
      return;
    case Document::value_t::object:
      write_members(w, value.get_ref<const DocumentObject&>());
      return;
    case Document::value_t::null:
    case Document::value_t::binary:
    case Document::value_t::discarded:
      break;
  }
  w.value_null();
}

// The map keeps its keys in ascending byte order (char_traits<char> compares bytes unsigned).
void write_members(json::Writer& w, const DocumentObject& object) {
  w.begin_object();
  for (const auto& [key, member] : object) {
    w.key(key);
    write_value(w, member);
  }
  w.end_object();
}

}  // namespace

std::expected<Document, json::Error> parse_document(std::string_view text, RepeatedKeys repeated) {
  json::Content content;
  auto root = json::read_content(text, content);
  if (!root) return std::unexpected(std::move(root.error()));
  if (repeated == RepeatedKeys::refuse) {
    if (auto key = repeated_key(content)) {
      return std::unexpected(json::Error{json::message::duplicate_field(*key)});
    }
  }
  return from_content(content, *root);
}

std::expected<base::SecretString, json::WriteError> write_document(const Document& value) {
  json::Writer w(json::Style::compact, json::Secrecy::wipe);
  write_value(w, value);
  return w.take_secret();
}

std::expected<base::SecretString, json::WriteError> write_document(const DocumentObject& object) {
  json::Writer w(json::Style::compact, json::Secrecy::wipe);
  write_members(w, object);
  return w.take_secret();
}

const Document* find_member(const Document& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const DocumentObject&>();
  const auto it = members.find(WipedText(key));
  return it == members.end() ? nullptr : &it->second;
}

std::optional<std::string_view> find_text_member(const Document& object, std::string_view key) {
  const Document* value = find_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const WipedText&>();
  return std::string_view(text.data(), text.size());
}

const WipedText* text_member(const Document& object, std::string_view key) {
  const Document* value = find_member(object, key);
  return value && value->is_string() ? &value->get_ref<const WipedText&>() : nullptr;
}

bool has_member(const Document& object, std::string_view key) {
  return object.is_object() && object.contains(key);
}

std::optional<std::int64_t> int64_of(const Document* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

}  // namespace kesu::launcher
