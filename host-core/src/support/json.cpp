#include "support/json.hpp"

#include <vector>

#include <fmt/format.h>

namespace kivo::json {
namespace {

// Builds a DOM from SAX events with the strict rules applied on the way.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, const ParseOptions& options, std::string_view text)
      : root_(root), options_(options), text_(text) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Json* obj = place(Json::object());
    stack_.push_back(obj);
    return true;
  }
  bool key(string_t& k) {
    Json& obj = *stack_.back();
    auto it = obj.find(k);
    if (it != obj.end()) {
      bool fail = options_.duplicate_is_error ? options_.duplicate_is_error(stack_.size(), k) : true;
      if (fail) {
        error_ = fmt::format("duplicate field `{}`", k);
        return false;
      }
    }
    pending_key_ = &obj[std::move(k)];
    *pending_key_ = nullptr;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Json* arr = place(Json::array());
    stack_.push_back(arr);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ = describe(position, last_token, ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (stack_.size() + 1 > options_.max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *pending_key_ = std::move(value);
    return pending_key_;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  std::string describe(std::size_t position, const std::string& last_token, std::string_view what) {
    // Line and column of the byte where the parser stopped (columns count from 1).
    size_t pos = std::min(position, text_.size());
    size_t line = 1, col = 0;
    for (size_t i = 0; i < pos; ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    std::string kind;
    if (what.find("unexpected end of input") != std::string_view::npos ||
        (last_token.empty() && position >= text_.size())) {
      kind = stack_.empty()               ? "EOF while parsing a value"
             : stack_.back()->is_object() ? "EOF while parsing an object"
                                          : "EOF while parsing a list";
    } else if (what.find("; expected end of input") != std::string_view::npos) {
      kind = "trailing characters";
    } else if (what.find("ill-formed UTF-8") != std::string_view::npos) {
      kind = "invalid unicode code point";
    } else if (what.find("control character") != std::string_view::npos) {
      kind = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (what.find("surrogate") != std::string_view::npos) {
      kind = "lone leading surrogate in hex escape";
    } else if (what.find("escape") != std::string_view::npos) {
      kind = "invalid escape";
    } else if (what.find("object key") != std::string_view::npos) {
      kind = "key must be a string";
    } else if (what.find("object separator") != std::string_view::npos) {
      kind = "expected `:`";
    } else if (what.find("number") != std::string_view::npos && what.find("literal") == std::string_view::npos) {
      kind = "invalid number";
    } else if (!stack_.empty() && what.find("unexpected ']'") == std::string_view::npos &&
               what.find("unexpected '}'") == std::string_view::npos &&
               (what.find("unexpected") != std::string_view::npos)) {
      kind = stack_.back()->is_object() ? "expected `,` or `}`" : "expected `,` or `]`";
    } else {
      kind = "expected value";
    }
    return fmt::format("{} at line {} column {}", kind, line, col);
  }

  Json& root_;
  const ParseOptions& options_;
  std::string_view text_;
  std::vector<Json*> stack_;
  Json* pending_key_ = nullptr;
  std::string error_;
};

}  // namespace

std::expected<Json, ParseError> parse_strict(std::string_view text, const ParseOptions& options) {
  Json root;
  StrictBuilder builder(root, options, text);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  if (!ok) {
    std::string msg = builder.error().empty() ? "expected value at line 1 column 1" : builder.error();
    return std::unexpected(ParseError{std::move(msg)});
  }
  return root;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void dump_to(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: {
      std::string s = dump(value);
      if (s.find_first_of(".eE") == std::string::npos && s != "null") s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return fmt::format("string {}", dump(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "unit value";
  }
  return "value";
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<int64_t> i64_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? as_i64(*v) : std::nullopt;
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace kivo::json
