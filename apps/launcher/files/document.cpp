#include "launcher/files/document.h"

#include <utility>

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

std::expected<Document, json::Error> parse_document(std::string_view text) {
  json::Content content;
  auto root = json::read_content(text, content);
  if (!root) return std::unexpected(std::move(root.error()));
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

}  // namespace kesu::launcher
