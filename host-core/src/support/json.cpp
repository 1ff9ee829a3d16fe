/*
 * Parses strict JSON into events, builds trees from those events and writes values back as compact
 * text. A recursive parser pushes each token into a sink, which may stop it. The tree builder is
 * one such sink, and callers can supply their own or replay an existing tree through the same
 * interface. Event text is lent for the duration of one call and may be moved from. Below that
 * come serialising to a string or a sink, wording for type mismatch messages, and typed lookups
 * that answer with nothing instead of throwing.
 */
#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "support/unicode.hpp"

namespace kivo::json {
namespace {

using Kind = Event::Kind;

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

// The kind decides who adds the position. Syntax messages already contain it when they are stored;
// sink and depth messages do not, and parse_events adds it from `position`.
enum class Failure { none, syntax, sink, depth };

struct RunResult {
  Failure failure = Failure::none;
  std::string message;  // without the position
  size_t position = 0;  // bytes read when it failed
};

// Length of the UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF); 0 when the bytes there are not one.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  // Needs at least one byte. ASCII also gives 0, so the caller must deal with it before asking.
  const unsigned char c = p[0];
  size_t len;
  // These bounds apply to the second byte alone. After E0 it must be at least A0, or the form is
  // overlong; after ED at most 9F, which keeps out surrogates; F0 and F4 narrow it likewise for
  // the four-byte range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that p[1] and the later bytes are not read past the end.
  if (left < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The strict lexer and parser: RFC 8259 JSON, valid UTF-8 in strings, exactly one value with
// only white space around it, containers nested at most `max_depth` deep. It hands each
// value to the sink as soon as it is read, so the sink can stop it at the first fault.
class Parser {
 public:
  // Text and sink are held by view and reference, so both must outlive the parser.
  Parser(std::string_view text, EventSink& sink, size_t max_depth)
      : s_(text), n_(text.size()), sink_(sink), max_depth_(max_depth) {}

  RunResult run() {
    // When value() returns false, result_ already describes the failure, so there is nothing to
    // add here.
    if (value()) {
      skip_ws();
      if (i_ < n_) fail_at(i_, "trailing characters");
    }
    return std::move(result_);
  }

 private:
  enum class Open : uint8_t { object, array };

  void skip_ws() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  // A syntax error at the byte at `index`.
  bool fail_at(size_t index, std::string_view what) {
    // position_text names the byte before its argument, hence index + 1. In `{"a" 1}` the missing
    // colon is noticed at index 5 and reported as column 6.
    result_.failure = Failure::syntax;
    result_.message = std::string(what) + position_text(s_, index + 1);
    return false;
  }
  bool fail_eof(std::string_view what) {
    result_.failure = Failure::syntax;
    result_.message = std::string(what) + position_text(s_, n_);
    return false;
  }
  // The innermost open container picks the wording, so `{"a":[1` reports a list, not an object.
  bool eof_in_container() {
    if (open_.empty()) return fail_eof("EOF while parsing a value");
    return fail_eof(open_.back() == Open::object ? "EOF while parsing an object" : "EOF while parsing a list");
  }

  bool emit(Event& e) {
    // The sink writes its reason straight into the result. By then i_ is past the token just
    // delivered, so the position covers that token.
    if (sink_.on(e, result_.message)) return true;
    result_.failure = Failure::sink;
    result_.position = i_;
    return false;
  }
  bool emit_kind(Event::Kind kind) {
    Event e;
    e.kind = kind;
    return emit(e);
  }

  // Reads one value and leaves i_ just after it. Nested containers come back here through object()
  // and array(), so the native stack grows with the nesting that enter() limits.
  bool value() {
    skip_ws();
    if (i_ >= n_) return open_.empty() ? fail_eof("EOF while parsing a value") : eof_in_container();
    switch (s_[i_]) {
      case '{': return object();
      case '[': return array();
      case '"': {
        // One buffer serves keys and string values alike. The event points into it, so the text
        // lasts until the sink returns; clearing it first also makes it usable again after a sink
        // has moved it away.
        buf_.clear();
        if (!string_into(buf_)) return false;
        Event e;
        e.kind = Event::Kind::string;
        e.text = &buf_;
        return emit(e);
      }
      case 't': return literal("true", Event::Kind::boolean, true);
      case 'f': return literal("false", Event::Kind::boolean, false);
      case 'n': return literal("null", Event::Kind::null, false);
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number();
        return fail_at(i_, "expected value");
    }
  }

  bool literal(std::string_view word, Event::Kind kind, bool flag) {
    // substr stops at the end of the text, so a cut-off `tru` simply fails to match and is
    // reported at its first letter. Letters after a full match, as in `truex`, are left for the
    // caller to reject.
    if (s_.substr(i_, word.size()) != word) return fail_at(i_, "expected value");
    i_ += word.size();
    Event e;
    e.kind = kind;
    e.boolean = flag;
    return emit(e);
  }

  bool enter(Open what, Event::Kind kind) {
    // Tested before the container is recorded or announced. With a limit of 2, `[[` passes and a
    // third bracket gives 2 + 1 > 2 and fails.
    if (open_.size() + 1 > max_depth_) {
      result_.failure = Failure::depth;
      result_.message = "recursion limit exceeded";
      // i_ still stands on the bracket here, so one is added to count it as read.
      result_.position = i_ + 1;
      return false;
    }
    open_.push_back(what);
    ++i_;
    return emit_kind(kind);
  }
  bool leave(Event::Kind kind) {
    ++i_;
    open_.pop_back();
    return emit_kind(kind);
  }

  bool object() {
    if (!enter(Open::object, Event::Kind::begin_object)) return false;
    skip_ws();
    if (i_ < n_ && s_[i_] == '}') return leave(Event::Kind::end_object);
    for (;;) {
      skip_ws();
      if (i_ >= n_) return eof_in_container();
      // The empty object has already returned above, so a closing brace here can only follow a
      // comma.
      if (s_[i_] != '"') return fail_at(i_, s_[i_] == '}' ? "trailing comma" : "key must be a string");
      buf_.clear();
      if (!string_into(buf_)) return false;
      Event k;
      k.kind = Event::Kind::key;
      k.text = &buf_;
      // The key must reach the sink before value() runs, because a string value overwrites the
      // shared buffer.
      if (!emit(k)) return false;
      skip_ws();
      if (i_ >= n_) return eof_in_container();
      if (s_[i_] != ':') return fail_at(i_, "expected `:`");
      ++i_;
      if (!value()) return false;
      skip_ws();
      if (i_ >= n_) return eof_in_container();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') return leave(Event::Kind::end_object);
      return fail_at(i_, "expected `,` or `}`");
    }
  }

  bool array() {
    if (!enter(Open::array, Event::Kind::begin_array)) return false;
    skip_ws();
    if (i_ < n_ && s_[i_] == ']') return leave(Event::Kind::end_array);
    for (;;) {
      if (!value()) return false;
      skip_ws();
      if (i_ >= n_) return eof_in_container();
      if (s_[i_] == ']') return leave(Event::Kind::end_array);
      if (s_[i_] != ',') return fail_at(i_, "expected `,` or `]`");
      ++i_;
      skip_ws();
      // Checked here so that `[1,]` is called a trailing comma; value() would say "expected value"
      // for the same bracket.
      if (i_ < n_ && s_[i_] == ']') return fail_at(i_, "trailing comma");
    }
  }

  // Reads the string at the opening quote s_[i_] into `out`, unescaped.
  bool string_into(std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    ++i_;
    // Start of the bytes not yet copied. They are appended at an escape or at the closing quote,
    // so a string without escapes costs a single append.
    size_t run = i_;
    while (i_ < n_) {
      // Plain ASCII eight bytes at a time: no control, quote, backslash or high byte.
      while (i_ + 8 <= n_) {
        uint64_t w;
        // memcpy reads the eight bytes without needing alignment. Byte order is irrelevant, since
        // the result is only compared with zero.
        std::memcpy(&w, p + i_, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        // XOR turns a matching byte into 0, and subtracting 1 from 0 sets its high bit. For a
        // quote, 0x22 ^ 0x22 = 0 becomes 0xFF; for '!', 0x21 ^ 0x22 = 3 becomes 2 and stays clear.
        const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
        // High bit set for a byte below 0x20, a quote, a backslash or a high byte (borrows can
        // flag a neighbour too; the byte loop below sorts that out).
        const uint64_t special =
            (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w) & kHigh;
        // A flagged block is not skipped. The code below consumes at least one byte or returns, so
        // a false flag costs time but cannot stall the loop.
        if (special != 0) break;
        i_ += 8;
      }
      if (i_ >= n_) break;
      const unsigned char c = p[i_];
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i_;
        continue;
      }
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c == '\\') {
        // Pending plain bytes go out before the escape adds its character, otherwise the order
        // would be wrong. The run then restarts after the escape.
        out.append(s_.data() + run, i_ - run);
        if (!escape(out)) return false;
        run = i_;
        continue;
      }
      if (c < 0x20) return fail_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      // A checked sequence stays in the run and is copied unchanged with its neighbours.
      const size_t len = utf8_sequence(p + i_, n_ - i_);
      if (len == 0) return fail_at(i_, "invalid unicode code point");
      i_ += len;
    }
    return fail_eof("EOF while parsing a string");
  }

  // Gives nothing both when fewer than four bytes remain and when one is not a hex digit. `00e9`
  // yields 0xE9; either letter case is accepted.
  std::optional<uint32_t> hex4(size_t at) {
    if (at + 4 > n_) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // At the backslash s_[i_]; leaves i_ after the escape.
  bool escape(std::string& out) {
    if (i_ + 1 >= n_) return fail_eof("EOF while parsing a string");
    const char c = s_[i_ + 1];
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i_ + 6 > n_) return fail_eof("EOF while parsing a string");
        auto unit = hex4(i_ + 2);
        if (!unit) return fail_at(i_ + 2, "invalid escape");
        // Stepping past the escape first makes i_ - 1 its last hex digit, which is where the
        // surrogate errors below point.
        i_ += 6;
        uint32_t cp = *unit;
        // A low half directly after a high one is consumed further down, so one that arrives here
        // has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(i_ - 1, "lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 6 > n_ || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            return fail_at(i_ - 1, "lone leading surrogate in hex escape");
          }
          auto low = hex4(i_ + 2);
          if (!low) return fail_at(i_ + 2, "invalid escape");
          if (*low < 0xDC00 || *low > 0xDFFF) return fail_at(i_ + 5, "lone leading surrogate in hex escape");
          // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, the low part is
          // 0x200, and with 0x10000 the sum is 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i_ += 6;
        }
        unicode::append_utf8(out, cp);
        return true;
      }
      default: return fail_at(i_ + 1, "invalid escape");
    }
    i_ += 2;
    return true;
  }

  bool number() {
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) return fail_eof("EOF while parsing a value");
    // A leading zero ends the integer part. In `01` the number read is 0, and the caller then
    // rejects the 1 as an unexpected character.
    if (s_[i_] == '0') {
      ++i_;
    } else if (is_digit(s_[i_])) {
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    } else {
      return fail_at(i_, "invalid number");
    }
    // A fraction or an exponent makes the value a double even when it is whole, so `1.0` and `1e2`
    // do not arrive as integers.
    bool integral = true;
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_at(i_, "invalid number");
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      integral = false;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail_eof("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_at(i_, "invalid number");
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      integral = false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    Event e;
    if (integral) {
      // An integer that fits neither 64-bit type is read as a double, as elsewhere.
      if (negative) {
        if (std::from_chars(first, last, e.integer).ec == std::errc()) {
          e.kind = Event::Kind::integer;
          return emit(e);
        }
      } else if (std::from_chars(first, last, e.unsigned_integer).ec == std::errc()) {
        // Non-negative integers are always delivered as unsigned, including small ones, so a sink
        // that wants signed values must accept this kind too. 18446744073709551615 is still exact;
        // one more falls through to the double below.
        e.kind = Event::Kind::unsigned_integer;
        return emit(e);
      }
    }
    auto res = std::from_chars(first, last, e.floating);
    // from_chars uses this one code for too large and too small and leaves the value untouched, so
    // strtod decides: 1e-400 becomes 0, 1e400 becomes infinite and is refused. The copy supplies
    // the terminating NUL strtod needs.
    if (res.ec == std::errc::result_out_of_range) {
      // Below the smallest double it is zero (or a subnormal); above the largest it fails.
      e.floating = std::strtod(std::string(first, last).c_str(), nullptr);
      if (std::isinf(e.floating)) return fail_at(i_ - 1, "number out of range");
    } else if (res.ec != std::errc()) {
      return fail_at(start, "invalid number");
    }
    e.kind = Event::Kind::floating;
    return emit(e);
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
  EventSink& sink_;
  size_t max_depth_;
  // Containers entered and not yet left, innermost last. Its size is the current depth.
  std::vector<Open> open_;
  std::string buf_;
  RunResult result_;
};

RunResult run(std::string_view text, EventSink& sink, size_t max_depth) {
  return Parser(text, sink, max_depth).run();
}

// Builds a DOM from events, applying the duplicate-key rule of the options.
class DomBuilder : public EventSink {
 public:
  // Both references must outlive the builder. The root is filled in place, so after a failed parse
  // it may hold a partial tree.
  DomBuilder(Json& root, const ParseOptions& options) : root_(root), options_(options) {}

  bool on(Event& e, std::string& error) override {
    switch (e.kind) {
      case Kind::null: place(Json(nullptr)); return true;
      case Kind::boolean: place(Json(e.boolean)); return true;
      case Kind::integer: place(Json(e.integer)); return true;
      case Kind::unsigned_integer: place(Json(e.unsigned_integer)); return true;
      case Kind::floating: place(Json(e.floating)); return true;
      case Kind::string: place(Json(std::move(*e.text))); return true;
      // place() returns the address where the container now lives, and later events fill it there.
      case Kind::begin_object: stack_.push_back(place(Json::object())); return true;
      case Kind::begin_array: stack_.push_back(place(Json::array())); return true;
      case Kind::end_object:
      case Kind::end_array: stack_.pop_back(); return true;
      case Kind::key: {
        Json& obj = *stack_.back();
        auto it = obj.find(*e.text);
        if (it != obj.end()) {
          // Without a callback every duplicate is an error. The depth passed is the number of open
          // containers: 1 for keys of a root object, 2 for the repeated k in
          // `{"x":{"k":1,"k":2}}`.
          const bool fail = options_.duplicate_is_error ? options_.duplicate_is_error(stack_.size(), *e.text) : true;
          if (fail) {
            error = fmt::format("duplicate field `{}`", *e.text);
            return false;
          }
        }
        // The key is moved out only now, after the lookup and the message have used it. For an
        // allowed duplicate this returns the existing slot, so the later value replaces the
        // earlier one.
        pending_key_ = &obj[std::move(*e.text)];
        *pending_key_ = nullptr;
        return true;
      }
    }
    return true;
  }

 private:
  // Stores a value at the root, at the end of the open array, or in the slot of the last key, and
  // returns its address.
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
  // Open containers, innermost last. The pointers stay valid because a parent gains no element
  // while one of its children is open, so no array reallocates under them.
  std::vector<Json*> stack_;
  Json* pending_key_ = nullptr;
};

// Walks a tree and sends the events a parse would send, recursing once per level with no depth
// limit of its own. Binary and discarded values, which JSON text cannot express, go out as null.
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
      // Points at the tree's own string, so a sink that moves it out empties that node. This is
      // why the tree is taken as mutable.
      e.text = v.get_ptr<std::string*>();
      return sink.on(e, error);
    case Json::value_t::object: {
      e.kind = Kind::begin_object;
      // The element count is known in advance here; the parser, reading as it goes, does not set
      // it.
      e.size = v.size();
      if (!sink.on(e, error)) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Keys inside the tree are const, so the sink gets a copy that it may move from.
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
  // The view covers a local variable, so the sink must use or copy the character before returning.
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
    // Passes on the untouched stretch before the special byte. It is empty when two specials are
    // adjacent or the text starts with one.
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
  // Sink and depth messages pass through without a position here, unlike in parse_events.
  if (r.failure != Failure::none) return std::unexpected(ParseError{std::move(r.message)});
  return root;
}

std::expected<void, ParseError> parse_events(std::string_view text, EventSink& sink, size_t max_depth) {
  RunResult r = run(text, sink, max_depth);
  switch (r.failure) {
    case Failure::none: return {};
    case Failure::syntax: return std::unexpected(ParseError{std::move(r.message)});
    case Failure::sink:
    // The parser stored only a byte count for these two, so line and column are worked out now.
    // Doing the same for syntax errors would print the position twice.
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
  // Appends to whatever `out` already holds. The replace handler writes U+FFFD for invalid UTF-8
  // where the default would throw.
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  // The flags mean no pretty printing and no ASCII-only escaping, so non-ASCII text is written as
  // it is.
  s.dump(value, false, false, 0);
}

void dump_to(TextSink& sink, const Json& value) {
  nlohmann::detail::serializer<Json> s(std::make_shared<SinkAdapter>(sink), ' ', Json::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

void write_string(std::string& out, std::string_view text) {
  // escape_into expects valid UTF-8. Anything else takes the slower way through the serializer,
  // which replaces the bad bytes.
  if (!unicode::is_valid_utf8(text)) {
    dump_to(out, Json(std::string(text)));
    return;
  }
  // Room for the text and two quotes; escapes can still make the string grow further.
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
        // Spares the sink calls with nothing to write.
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
  // Scientific form gives one digit, an optional fraction and an exponent, for example 1234.5 as
  // "1.2345e+03". 64 bytes are ample for the shortest form of a double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  // With a fraction, s[1] is the point and the digits from index 2 up to the 'e' follow. In
  // "1e+21" the 'e' sits at index 1 and there is nothing to add.
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  // 0.00015 has digits "15" and exponent -4, so point is -3 and three zeros go between "0." and
  // the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1e21 has one digit and point 22, so 21 zeros follow, then ".0" to keep it recognisable as
    // floating point. Zero comes out as "0.0".
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // 1234.5 has digits "12345" and point 4, which splits them into "1234" and "5".
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// Describes a value for a type mismatch message. The overload for events uses the same phrases for
// the kinds both share, so a change to one belongs in the other.
std::string unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: {
      std::string out = "string ";
      // Written as a JSON string, so quotes and control characters in the value appear escaped in
      // the message.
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
      // A string event without text is described as an empty string instead of dereferencing null.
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

std::expected<Json, ParseError> parse_keep_last(std::string_view text) {
  // Built once and kept for the life of the process; the builder holds only a reference to it
  // during a parse.
  static const ParseOptions options = [] {
    ParseOptions o;
    o.duplicate_is_error = [](size_t, std::string_view) { return false; };
    return o;
  }();
  return parse_strict(text, options);
}

// The pointer leads into `object` and lasts only as long as that element does. A key whose value
// is null still gives a pointer; null is returned for a missing key or a value that is not an
// object.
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
  // The library's is_number_integer is also true for unsigned values, so they are tested first.
  // Otherwise 9223372036854775808 would wrap to a negative number instead of giving nothing.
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
    // Negative values have no unsigned counterpart and give nothing. Doubles do too, even whole
    // ones such as 1.0.
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<int64_t> i64_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // A missing key, a wrong type and a number out of range all look the same to the caller.
  return v ? as_i64(*v) : std::nullopt;
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Nothing is converted: 1 and "true" are not accepted as booleans.
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace kivo::json
