/*
 * Reads JSON text by recursive descent into a tree of values, and copies such trees into typed
 * targets. A single cursor moves through the input: each reading step leaves it just behind what
 * it consumed, and the first syntax error travels back up and ends the parse. Numbers stay literal
 * text until a decoder wants an integer, so an out-of-range number fails in decoding, not in
 * parsing. Record decoding, by contrast, goes on after a field fails and reports the first error
 * at the end.
 */
#include "support/json_value.hpp"

#include <charconv>

#include <fmt/format.h>

#include "support/text.hpp"

namespace kivo::phone::json {
namespace {

// Works on a view, so the input must stay alive while parsing; the resulting values own copies of
// their text.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Value> document() {
    skip_ws();
    Value v;
    if (auto s = value(v, 0); !s) return std::unexpected(s.error());
    skip_ws();
    // A second value is refused here: for "1 2" the cursor stands on the 2, and the error names
    // offset 2.
    if (pos_ < in_.size()) return std::unexpected(error_at("after top-level value"));
    return v;
  }

 private:
  // Describes the byte under the cursor, so callers move pos_ onto the offending byte first. At
  // the end of input the context is dropped. Bytes outside printable ASCII appear in hex, a line
  // feed as "byte 0x0a".
  Err error_at(std::string_view context) const {
    if (pos_ >= in_.size()) return Err("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    std::string shown = c >= 0x20 && c < 0x7F ? fmt::format("'{}'", static_cast<char>(c)) : fmt::format("byte 0x{:02x}", c);
    return Err(fmt::format("invalid character {} {} (offset {})", shown, context, pos_));
  }

  void skip_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Moves the cursor only on a full match, so after a failure the error names the first letter of
  // the word. What follows is left to the caller: "truex" passes here and is refused at the x.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Expects white space to be skipped already. `depth` counts the containers around this value;
  // only objects and arrays raise it.
  Status value(Value& out, size_t depth) {
    if (pos_ >= in_.size()) return std::unexpected(error_at("looking for beginning of value"));
    char c = in_[pos_];
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Value::Kind::String;
        return string(out.text);
      case 't':
        if (!literal("true")) return std::unexpected(error_at("in literal true"));
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        return {};
      case 'f':
        if (!literal("false")) return std::unexpected(error_at("in literal false"));
        out.kind = Value::Kind::Bool;
        out.boolean = false;
        return {};
      case 'n':
        if (!literal("null")) return std::unexpected(error_at("in literal null"));
        out.kind = Value::Kind::Null;
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return std::unexpected(error_at("looking for beginning of value"));
    }
  }

  Status object(Value& out, size_t depth) {
    // The outermost container has depth 1, so 512 nested containers pass and the 513th fails. The
    // check comes before any recursion.
    if (depth > kMaxDepth) return std::unexpected(Err("exceeded max depth"));
    out.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    // The empty object is settled before the loop, because the loop demands a key each time round.
    // That is also why a trailing comma, as in {"a":1,}, is an error.
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_ws();
      if (pos_ >= in_.size() || in_[pos_] != '"') return std::unexpected(error_at("looking for beginning of object key string"));
      std::string key;
      if (auto s = string(key); !s) return s;
      skip_ws();
      if (pos_ >= in_.size() || in_[pos_] != ':') return std::unexpected(error_at("after object key"));
      ++pos_;
      skip_ws();
      Value member;
      // The depth goes on unchanged, since value() adds one itself when the member is a container.
      if (auto s = value(member, depth); !s) return s;
      out.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return std::unexpected(error_at("after object key:value pair"));
    }
  }

  Status array(Value& out, size_t depth) {
    if (depth > kMaxDepth) return std::unexpected(Err("exceeded max depth"));
    out.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    // As with objects, only an empty array may close here; in "[1,]" value() meets the "]" and
    // refuses it.
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_ws();
      Value item;
      if (auto s = value(item, depth); !s) return s;
      out.items.push_back(std::move(item));
      skip_ws();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return std::unexpected(error_at("after array element"));
    }
  }

  // Checks the JSON number grammar and keeps the literal unconverted, so no precision is lost. The
  // caller guarantees that a "-" or a digit is under the cursor.
  Status number(Value& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (in_[pos_] == '-') ++pos_;
    if (!digit()) return std::unexpected(error_at("in numeric literal"));
    // A leading zero stands alone: in "01" the number ends after the 0, and the 1 is then refused
    // by whoever reads on.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digit()) return std::unexpected(error_at("after decimal point in numeric literal"));
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return std::unexpected(error_at("in exponent of numeric literal"));
      while (digit()) ++pos_;
    }
    out.kind = Value::Kind::Number;
    out.text = std::string(in_.substr(start, pos_ - start));
    return {};
  }

  // Reads four hex digits at an absolute index without moving the cursor; -1 means too few bytes
  // or a non-digit. "00e9" gives 14 * 16 + 9 = 233.
  int hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in_[at + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Starts on the opening quote and ends behind the closing one. On failure `out` may hold the
  // part decoded so far.
  Status string(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    while (true) {
      if (pos_ >= in_.size()) return std::unexpected(Err("unexpected end of JSON input"));
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return std::unexpected(error_at("in string literal"));
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return std::unexpected(Err("unexpected end of JSON input"));
        char e = in_[pos_ + 1];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int u = hex4(pos_ + 2);
            if (u < 0) {
              pos_ += 2;
              return std::unexpected(error_at("in \\u hexadecimal character escape"));
            }
            char32_t cp = static_cast<char32_t>(u);
            size_t used = 6;
            if (cp >= 0xD800 && cp < 0xDC00) {
              int lo = in_.substr(pos_ + 6, 2) == "\\u" ? hex4(pos_ + 8) : -1;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                used = 12;
              } else {
                cp = text::kReplacement;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = text::kReplacement;
            }
            text::append_utf8(out, cp);
            pos_ += used;
            // Skips the two-byte advance below, which is meant for the short escapes.
            continue;
          }
          default:
            // Steps onto the letter after the backslash, so that the error shows it.
            ++pos_;
            return std::unexpected(error_at("in string escape code"));
        }
        pos_ += 2;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      text::Rune r = text::decode_rune(in_, pos_);
      // A genuine U+FFFD takes three bytes in UTF-8, so a replacement of length 1 marks an invalid
      // byte. One such byte is replaced and reading resumes at the next.
      if (r.len == 1 && r.cp == text::kReplacement) {
        text::append_utf8(out, text::kReplacement);
      } else {
        out.append(in_.substr(pos_, r.len));
      }
      pos_ += r.len;
    }
  }

  std::string_view in_;
  // Never passes in_.size(); substr would throw beyond it.
  size_t pos_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view input) { return Parser(input).document(); }

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

// A number is shown with its literal, as in "number 1.5"; other kinds appear by name only, without
// their contents. An empty `where` selects the wording for a top-level value.
Err type_error(const Value& v, std::string_view where, std::string_view expected) {
  std::string shown(kind_name(v.kind));
  if (v.kind == Value::Kind::Number) shown += " " + v.text;
  if (where.empty()) return Err(fmt::format("json: cannot decode {} into a value of type {}", shown, expected));
  return Err(fmt::format("json: cannot decode {} into field {} of type {}", shown, where, expected));
}

Status decode(const Value& v, std::string& out, std::string_view where) {
  if (v.kind != Value::Kind::String) return std::unexpected(type_error(v, where, "string"));
  out = v.text;
  return {};
}

Status decode(const Value& v, int64_t& out, std::string_view where) {
  if (v.kind != Value::Kind::Number) return std::unexpected(type_error(v, where, "int64"));
  // Only an integer literal in range fits; a fraction or an exponent does not.
  const std::string& t = v.text;
  if (t.find_first_of(".eE") != std::string::npos) return std::unexpected(type_error(v, where, "int64"));
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole literal must be consumed without overflow: 9223372036854775807 fits,
  // 9223372036854775808 does not. `out` is assigned only after this check.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::unexpected(type_error(v, where, "int64"));
  out = value;
  return {};
}

Status decode(const Value& v, bool& out, std::string_view where) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(type_error(v, where, "bool"));
  out = v.boolean;
  return {};
}

// Applies members in input order, so the last of several duplicates wins. On failure the targets
// may already be partly changed.
Status decode_fields(const Value& v, std::string_view record, std::initializer_list<Field> fields) {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) return std::unexpected(type_error(v, record, "object"));
  std::optional<Err> first;
  for (const auto& [key, member] : v.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // An exact name takes precedence over one differing in case: with fields "id" and "ID", the
    // key "ID" reaches the second.
    if (!match) {
      for (const Field& f : fields) {
        if (text::equal_fold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    // Every matched member is applied even after an error, so the remaining fields are still
    // filled; later errors are dropped.
    if (auto s = match->apply(member); !s && !first) first = s.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace kivo::phone::json
