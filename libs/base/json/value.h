// Values the strict JSON reader hands over when no record description drives it.
//
// Number: a JSON number as its text said: an unsigned or signed 64-bit integer when written
// without fraction or exponent and in range, else a double.
//
// Content: buffered content, the tree that internally tagged records are read from once their
// tag has been found (see record.h, json::tagged). It keeps what the text said: numbers as
// Number, strings with escapes resolved, arrays in order and objects as (name, value) pairs in
// the order written, repeated names kept. Strings without escapes point into the input text,
// which must outlive the tree; escaped strings live in wiped buffers owned by the tree.
//
//   json::Content content;
//   auto root = json::read_content(text, content);   // index of the root node, or an Error
//
// FreeValue (nlohmann::json) is the free-form tree for values the system passes on unchanged
// (tool arguments, schemas): keys sorted by byte order, a repeated key keeps its last value.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.h"

namespace kesu::base::json {

using FreeValue = nlohmann::json;

struct Number {
  enum class Type : std::uint8_t { u64, i64, f64 };
  Type type = Type::u64;
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double f;
  };

  static Number of_u64(std::uint64_t v) {
    Number n;
    n.u = v;
    return n;
  }
  static Number of_i64(std::int64_t v) {
    Number n;
    n.type = Type::i64;
    n.i = v;
    return n;
  }
  static Number of_f64(double v) {
    Number n;
    n.type = Type::f64;
    n.f = v;
    return n;
  }
  bool is_integer() const { return type != Type::f64; }
  double as_double() const {
    return type == Type::u64   ? static_cast<double>(u)
           : type == Type::i64 ? static_cast<double>(i)
                               : f;
  }
};

// The kinds of JSON values, as the reader sees them before reading one.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object, none };

// One node of buffered content. Children of an array or object follow their parent in the
// node list; `next` links siblings (0 ends the list), so a subtree is walked without recursion
// limits of its own.
struct ContentNode {
  Kind kind = Kind::null;
  bool boolean = false;     // for a number: a whole number beyond 64 bits (digits in the table)
  std::uint32_t count = 0;  // elements or members; for such a number, its row in big_integers
  std::uint32_t next = 0;   // next sibling, 0 for none
  union {
    Number number;
    std::string_view text;  // string value
  };
  std::string_view key;  // member name when the node is a member of an object
  ContentNode() : number() {}
};

class Content {
 public:
  std::vector<ContentNode> nodes;
  // The digits of whole numbers beyond 64 bits, kept for their messages ("integer `...`"); they
  // point into the text, like strings without escapes.
  std::vector<std::string_view> big_integers;
  // Whether such numbers keep their digits; without them they are plain floats (integer members
  // then refuse them as floating point).
  bool big_integer_digits = true;

  // Keeps an escaped string alive for the tree's lifetime; its bytes are wiped when released.
  std::string_view keep(std::string_view text) {
    owned_.push_back(SecretString::from(text));
    return owned_.back().view();
  }
  void clear() {
    nodes.clear();
    big_integers.clear();
    owned_.clear();
  }
  // Empties the tree but keeps the node storage when it is of a reasonable size.
  void reset() {
    if (nodes.capacity() > (std::size_t{1} << 16)) nodes = {};
    clear();
  }

 private:
  std::deque<SecretString> owned_;
};

}  // namespace kesu::base::json
