#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "support/unicode.hpp"

namespace kivo::json {
namespace {

using Kind = Event::Kind;

// Hands the lexer the text one byte at a time and remembers how far it got, so a refusal of
// the sink can name the position where it happened.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *furthest_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

// Line and column (columns count bytes from 1) of the byte before `pos`.
std::string position_text(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t line = 1, col = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}

enum class Open { none, object, array };

// The lexer's complaint in the words a serde-style reader uses.
std::string describe(std::string_view text, std::size_t position, const std::string& last_token,
                     std::string_view what, Open open) {
  std::string kind;
  if (what.find("unexpected end of input") != std::string_view::npos ||
      (last_token.empty() && position >= text.size())) {
    kind = open == Open::none     ? "EOF while parsing a value"
           : open == Open::object ? "EOF while parsing an object"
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
  } else if (open != Open::none && what.find("unexpected ']'") == std::string_view::npos &&
             what.find("unexpected '}'") == std::string_view::npos &&
             (what.find("unexpected") != std::string_view::npos)) {
    kind = open == Open::object ? "expected `,` or `}`" : "expected `,` or `]`";
  } else {
    kind = "expected value";
  }
  return kind + position_text(text, position);
}

enum class Failure { none, syntax, sink, depth };

// nlohmann's SAX calls turned into events for a sink, with the depth limit applied.
class SaxBridge {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  SaxBridge(EventSink& sink, std::string_view text, size_t max_depth)
      : sink_(sink), text_(text), max_depth_(max_depth) {}

  bool null() { return scalar(Kind::null); }
  bool boolean(bool v) {
    Event e;
    e.kind = Kind::boolean;
    e.boolean = v;
    return deliver(e);
  }
  bool number_integer(number_integer_t v) {
    Event e;
    e.kind = Kind::integer;
    e.integer = v;
    return deliver(e);
  }
  bool number_unsigned(number_unsigned_t v) {
    Event e;
    e.kind = Kind::unsigned_integer;
    e.unsigned_integer = v;
    return deliver(e);
  }
  bool number_float(number_float_t v, const string_t&) {
    Event e;
    e.kind = Kind::floating;
    e.floating = v;
    return deliver(e);
  }
  bool string(string_t& v) {
    Event e;
    e.kind = Kind::string;
    e.text = &v;
    return deliver(e);
  }
  bool binary(binary_t&) { return scalar(Kind::null); }

  bool start_object(std::size_t) { return open(Kind::begin_object, Open::object); }
  bool key(string_t& k) {
    Event e;
    e.kind = Kind::key;
    e.text = &k;
    return deliver(e);
  }
  bool end_object() { return close(Kind::end_object); }
  bool start_array(std::size_t) { return open(Kind::begin_array, Open::array); }
  bool end_array() { return close(Kind::end_array); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    failure_ = Failure::syntax;
    error_ = describe(text_, position, last_token, ex.what(), open_.empty() ? Open::none : open_.back());
    return false;
  }

  Failure failure() const { return failure_; }
  std::string& error() { return error_; }

 private:
  bool scalar(Kind kind) {
    Event e;
    e.kind = kind;
    return deliver(e);
  }
  bool open(Kind kind, Open what) {
    if (open_.size() + 1 > max_depth_) {
      failure_ = Failure::depth;
      error_ = "recursion limit exceeded";
      return false;
    }
    open_.push_back(what);
    Event e;
    e.kind = kind;
    return deliver(e);
  }
  bool close(Kind kind) {
    open_.pop_back();
    Event e;
    e.kind = kind;
    return deliver(e);
  }
  bool deliver(Event& e) {
    if (sink_.on(e, error_)) return true;
    failure_ = Failure::sink;
    return false;
  }

  EventSink& sink_;
  std::string_view text_;
  size_t max_depth_;
  std::vector<Open> open_;
  Failure failure_ = Failure::none;
  std::string error_;
};

struct RunResult {
  Failure failure = Failure::none;
  std::string message;
  size_t position = 0;  // furthest byte the lexer had read
};

RunResult run(std::string_view text, EventSink& sink, size_t max_depth) {
  SaxBridge bridge(sink, text, max_depth);
  const char* furthest = text.data();
  TrackingIterator first(text.data(), &furthest), last(text.data() + text.size(), &furthest);
  const bool ok = Json::sax_parse(first, last, &bridge, Json::input_format_t::json, true, false);
  RunResult r;
  if (ok) return r;
  r.failure = bridge.failure() == Failure::none ? Failure::syntax : bridge.failure();
  r.message = std::move(bridge.error());
  if (r.message.empty()) r.message = "expected value at line 1 column 1";
  r.position = static_cast<size_t>(furthest - text.data());
  return r;
}

// Builds a DOM from events, applying the duplicate-key rule of the options.
class DomBuilder : public EventSink {
 public:
  DomBuilder(Json& root, const ParseOptions& options) : root_(root), options_(options) {}

  bool on(Event& e, std::string& error) override {
    switch (e.kind) {
      case Kind::null: place(Json(nullptr)); return true;
      case Kind::boolean: place(Json(e.boolean)); return true;
      case Kind::integer: place(Json(e.integer)); return true;
      case Kind::unsigned_integer: place(Json(e.unsigned_integer)); return true;
      case Kind::floating: place(Json(e.floating)); return true;
      case Kind::string: place(Json(std::move(*e.text))); return true;
      case Kind::begin_object: stack_.push_back(place(Json::object())); return true;
      case Kind::begin_array: stack_.push_back(place(Json::array())); return true;
      case Kind::end_object:
      case Kind::end_array: stack_.pop_back(); return true;
      case Kind::key: {
        Json& obj = *stack_.back();
        auto it = obj.find(*e.text);
        if (it != obj.end()) {
          const bool fail = options_.duplicate_is_error ? options_.duplicate_is_error(stack_.size(), *e.text) : true;
          if (fail) {
            error = fmt::format("duplicate field `{}`", *e.text);
            return false;
          }
        }
        pending_key_ = &obj[std::move(*e.text)];
        *pending_key_ = nullptr;
        return true;
      }
    }
    return true;
  }

 private:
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

  Json& root_;
  const ParseOptions& options_;
  std::vector<Json*> stack_;
  Json* pending_key_ = nullptr;
};

bool replay(Json& v, EventSink& sink, std::string& error) {
  Event e;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      e.kind = Kind::null;
      return sink.on(e, error);
    case Json::value_t::boolean:
      e.kind = Kind::boolean;
      e.boolean = v.get<bool>();
      return sink.on(e, error);
    case Json::value_t::number_integer:
      e.kind = Kind::integer;
      e.integer = v.get<int64_t>();
      return sink.on(e, error);
    case Json::value_t::number_unsigned:
      e.kind = Kind::unsigned_integer;
      e.unsigned_integer = v.get<uint64_t>();
      return sink.on(e, error);
    case Json::value_t::number_float:
      e.kind = Kind::floating;
      e.floating = v.get<double>();
      return sink.on(e, error);
    case Json::value_t::string:
      e.kind = Kind::string;
      e.text = v.get_ptr<std::string*>();
      return sink.on(e, error);
    case Json::value_t::object: {
      e.kind = Kind::begin_object;
      e.size = v.size();
      if (!sink.on(e, error)) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string key = it.key();
        Event k;
        k.kind = Kind::key;
        k.text = &key;
        if (!sink.on(k, error) || !replay(it.value(), sink, error)) return false;
      }
      Event end;
      end.kind = Kind::end_object;
      return sink.on(end, error);
    }
    case Json::value_t::array: {
      e.kind = Kind::begin_array;
      e.size = v.size();
      if (!sink.on(e, error)) return false;
      for (auto& item : v) {
        if (!replay(item, sink, error)) return false;
      }
      Event end;
      end.kind = Kind::end_array;
      return sink.on(end, error);
    }
  }
  return true;
}

class SinkAdapter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkAdapter(TextSink& sink) : sink_(sink) {}
  void write_character(char c) override { sink_.write(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t n) override { sink_.write(std::string_view(s, n)); }

 private:
  TextSink& sink_;
};

// Escapes valid UTF-8 as dump() does: quote, backslash and the controls below 0x20, with the
// short forms where JSON has them and \u00xx (lower-case hex) for the rest.
template <typename Out>
void escape_into(Out&& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out("\\\""); break;
      case '\\': out("\\\\"); break;
      case '\b': out("\\b"); break;
      case '\f': out("\\f"); break;
      case '\n': out("\\n"); break;
      case '\r': out("\\r"); break;
      case '\t': out("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out(std::string_view(esc, 6));
      }
    }
  }
  out(text.substr(run));
}

}  // namespace

std::expected<Json, ParseError> parse_strict(std::string_view text, const ParseOptions& options) {
  Json root;
  DomBuilder builder(root, options);
  RunResult r = run(text, builder, options.max_depth);
  if (r.failure != Failure::none) return std::unexpected(ParseError{std::move(r.message)});
  return root;
}

std::expected<void, ParseError> parse_events(std::string_view text, EventSink& sink, size_t max_depth) {
  RunResult r = run(text, sink, max_depth);
  switch (r.failure) {
    case Failure::none: return {};
    case Failure::syntax: return std::unexpected(ParseError{std::move(r.message)});
    case Failure::sink:
    case Failure::depth: return std::unexpected(ParseError{r.message + position_text(text, r.position)});
  }
  return {};
}

std::expected<void, std::string> value_events(Json&& value, EventSink& sink) {
  std::string error;
  if (!replay(value, sink, error)) return std::unexpected(std::move(error));
  return {};
}

std::string dump(const Json& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

void dump_to(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

void dump_to(TextSink& sink, const Json& value) {
  nlohmann::detail::serializer<Json> s(std::make_shared<SinkAdapter>(sink), ' ', Json::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

void write_string(std::string& out, std::string_view text) {
  if (!unicode::is_valid_utf8(text)) {
    dump_to(out, Json(std::string(text)));
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  escape_into([&](std::string_view piece) { out += piece; }, text);
  out += '"';
}

void write_string(TextSink& sink, std::string_view text) {
  if (!unicode::is_valid_utf8(text)) {
    dump_to(sink, Json(std::string(text)));
    return;
  }
  sink.write("\"");
  escape_into(
      [&](std::string_view piece) {
        if (!piece.empty()) sink.write(piece);
      },
      text);
  sink.write("\"");
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back to the value, laid out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: {
      std::string out = "string ";
      write_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "unit value";
  }
  return "value";
}

std::string unexpected_text(const Event& event) {
  switch (event.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", event.boolean ? "true" : "false");
    case Kind::integer: return fmt::format("integer `{}`", event.integer);
    case Kind::unsigned_integer: return fmt::format("integer `{}`", event.unsigned_integer);
    case Kind::floating: return fmt::format("floating point `{}`", float_text(event.floating));
    case Kind::string: {
      std::string out = "string ";
      write_string(out, event.text ? std::string_view(*event.text) : std::string_view());
      return out;
    }
    case Kind::begin_object: return "map";
    case Kind::begin_array: return "sequence";
    case Kind::key:
    case Kind::end_object:
    case Kind::end_array: return "value";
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
