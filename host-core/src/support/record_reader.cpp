/*
 * Fills C++ records straight from JSON events, steered by Field descriptions and untyped slot
 * pointers. read_text and read_value each set up a Reader with a frame for the root field and feed
 * it events from text or from a parsed value. The Reader keeps a stack of frames; on() hands an
 * event to the step overload of the top frame, which stores into its slot, opens a child frame or
 * refuses. A finished frame is popped and its parent goes on with the next event. The first
 * refusal ends the reading with its message.
 */
#include "support/record_reader.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

namespace kivo::record {

Shape::Shape(std::string_view name, std::vector<Field> fields, UnknownKeys unknown)
    : expected_(fmt::format("struct {}", name)), fields_(std::move(fields)), unknown_(unknown) {
  // RecordFrame::seen has one bit per field in a uint64_t, so a field at index 64 would have no
  // bit.
  if (fields_.size() > 64) throw std::logic_error("a record reader tracks at most 64 fields");
}

std::string Shape::unknown_field(std::string_view key) const {
  std::string out = fmt::format("unknown field `{}`, ", key);
  if (fields_.empty()) return out + "there are no fields";
  if (fields_.size() == 1) return out + fmt::format("expected `{}`", fields_[0].key);
  if (fields_.size() == 2) return out + fmt::format("expected `{}` or `{}`", fields_[0].key, fields_[1].key);
  out += "expected one of ";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields_[i].key);
  }
  return out;
}

// Sets `index` only on a hit. The index is also the field's bit in RecordFrame::seen and its place
// when the record is written as an array.
const Field* Shape::find(std::string_view key, size_t& index) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) {
      index = i;
      return &fields_[i];
    }
  }
  return nullptr;
}

namespace detail {
namespace {

using json::Event;
using EKind = Event::Kind;

// Each frame reads one JSON value; the reader keeps them on a stack, innermost on top.
enum class Step {
  more,       // the event was taken; the frame waits for more
  done,       // the frame's value is complete
  // Used where the event at hand is already the first one of the child's value, as with an array
  // element; a key, in contrast, is used up and its value comes with the next event.
  redeliver,  // a child frame was opened; hand it the same event
  fail,
};

// What a refusal calls the value: itself, or only its kind when values are concealed.
std::string describe(const Event& e, const ReadOptions& options) {
  // A float 1.5 is named "floating point `1.5`" when values may be quoted and just "floating
  // point" when they may not.
  if (options.quote_values) return json::unexpected_text(e);
  switch (e.kind) {
    case EKind::boolean: return "boolean";
    case EKind::integer:
    case EKind::unsigned_integer: return "integer";
    case EKind::floating: return "floating point";
    case EKind::string: return "string";
    default: return json::unexpected_text(e);  // null, map, sequence: no value to hide
  }
}

std::string invalid_type(const Event& e, std::string_view expected, const ReadOptions& options) {
  return fmt::format("invalid type: {}, expected {}", describe(e, options), expected);
}

template <class N>
std::string invalid_value(N number, std::string_view expected, const ReadOptions& options) {
  // The number is left out but the wording stays an invalid value, so the message still tells a
  // range fault from a wrong type.
  if (!options.quote_values) return fmt::format("invalid value: integer, expected {}", expected);
  return fmt::format("invalid value: integer `{}`, expected {}", number, expected);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(const Variants& v) {
  if (v.names.empty()) return "no variants";
  if (v.names.size() == 1) return fmt::format("`{}`", v.names[0]);
  if (v.names.size() == 2) return fmt::format("`{}` or `{}`", v.names[0], v.names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < v.names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", v.names[i]);
  }
  return out;
}

// A scalar member: text, integer or flag, plain or optional.
struct ValueFrame {
  const Field* field;
  // Address of the member to fill. Its real type is known only through field->kind, and the step
  // function casts it back accordingly.
  void* slot;
};

// Any JSON value, built as it comes.
struct AnyFrame {
  void* slot = nullptr;
  bool optional = false;
  // Null until the first event; an optional slot is filled only once that event is known not to be
  // null.
  Json* target = nullptr;
  // The containers not yet closed, outermost first. The pointers hold because only the innermost
  // container grows: an outer one gets its next member after the inner ones were closed and
  // popped.
  std::vector<Json*> open;
  Json* pending = nullptr;  // where the next member of the innermost object goes
};

// A value of a key the record does not know.
struct SkipFrame {
  // Containers open inside the skipped value; 0 before its first event and again after its last.
  size_t depth = 0;
};

struct RecordFrame {
  const Shape* shape;
  void* slot;
  // Null for a plain record and for records held in a list or map, which therefore refuse null.
  const Access* optional;  // set for an optional record: how to fill the slot
  enum class Mode : uint8_t { start, keyed, positional } mode = Mode::start;
  void* object = nullptr;
  // Bit i is set once the key of field i was read; used in keyed mode to find repeated and missing
  // fields.
  uint64_t seen = 0;
  size_t next = 0;  // positional: index of the next field
  size_t array_size = Event::kUnknownSize;
};

struct ListFrame {
  const Field* field;
  void* slot;
  bool optional;
  // Null until the opening bracket was read, which is how the step function tells the first event
  // from the elements.
  void* list = nullptr;
};

struct MapFrame {
  const Field* field = nullptr;
  void* slot = nullptr;
  std::map<std::string, std::string>* map = nullptr;
  bool started = false;
  bool have_key = false;
  // Held from the key event until the value arrives, as the two come as separate events.
  std::string key;
};

// A list of u32 values.
struct U32ListFrame {
  const Field* field;
  void* slot;
  std::vector<uint32_t>* list = nullptr;
};

// A list of texts.
struct TextListFrame {
  const Field* field = nullptr;
  void* slot = nullptr;
  std::vector<std::string>* list = nullptr;
};

// A map from text to bytes, each value an array of byte values.
struct ByteMapFrame {
  std::map<std::string, std::string>* map = nullptr;
  bool started = false;
  std::string* value = nullptr;  // the bytes of the current key, once its key was read
  bool in_array = false;
};

// A map from text to records.
struct RecordMapFrame {
  const Field* field = nullptr;
  void* slot = nullptr;
  void* map = nullptr;
};

using Frame = std::variant<ValueFrame, AnyFrame, SkipFrame, RecordFrame, ListFrame, MapFrame, TextListFrame,
                           U32ListFrame, ByteMapFrame, RecordMapFrame>;

bool is_optional(Kind k) {
  return k == Kind::opt_text || k == Kind::opt_i64 || k == Kind::opt_flag || k == Kind::opt_any ||
         k == Kind::opt_record || k == Kind::opt_list || k == Kind::opt_u32 || k == Kind::opt_u64 ||
         k == Kind::opt_text_map || k == Kind::opt_text_list || k == Kind::opt_u32_list || k == Kind::opt_f64 ||
         k == Kind::opt_record_map;
}

// A u32 from an integer event, or the refusal text.
bool read_u32(const Event& e, uint32_t& out, std::string& error, const ReadOptions& options) {
  // A non-negative number comes as an unsigned event from text but may come as a signed one from a
  // parsed value, so both are taken. 4294967295 passes; 4294967296 is refused as an invalid value,
  // 1.0 and "1" as an invalid type. `out` is written only on success.
  if (e.kind == EKind::unsigned_integer && e.unsigned_integer <= UINT32_MAX) {
    out = static_cast<uint32_t>(e.unsigned_integer);
    return true;
  }
  if (e.kind == EKind::integer && e.integer >= 0 && e.integer <= static_cast<int64_t>(UINT32_MAX)) {
    out = static_cast<uint32_t>(e.integer);
    return true;
  }
  if (e.kind == EKind::unsigned_integer) {
    error = invalid_value(e.unsigned_integer, "u32", options);
  } else if (e.kind == EKind::integer) {
    error = invalid_value(e.integer, "u32", options);
  } else {
    error = invalid_type(e, "u32", options);
  }
  return false;
}

// Chooses the frame that reads a field of this kind. The slot must point to the very type the kind
// stands for, since nothing checks the casts. Frames keep the address of `field`, so it must live
// as long as they do.
Frame frame_for(const Field& field, void* slot) {
  switch (field.kind) {
    case Kind::any:
    case Kind::opt_any: {
      AnyFrame f;
      f.slot = slot;
      f.optional = field.kind == Kind::opt_any;
      return f;
    }
    case Kind::record: return RecordFrame{field.shape, slot, nullptr};
    case Kind::opt_record: return RecordFrame{field.shape, slot, &field.access};
    case Kind::list:
    case Kind::opt_list: return ListFrame{&field, slot, field.kind == Kind::opt_list};
    case Kind::text_map:
    case Kind::opt_text_map: {
      MapFrame f;
      f.field = &field;
      f.slot = slot;
      return f;
    }
    case Kind::text_list:
    case Kind::opt_text_list: {
      TextListFrame f;
      f.field = &field;
      f.slot = slot;
      return f;
    }
    case Kind::opt_u32_list: return U32ListFrame{&field, slot};
    case Kind::opt_record_map: return RecordMapFrame{&field, slot};
    case Kind::byte_map: {
      ByteMapFrame f;
      f.map = static_cast<std::map<std::string, std::string>*>(slot);
      return f;
    }
    default: return ValueFrame{&field, slot};
  }
}

// The target is filled in place while events arrive, so it must outlive the reader, and a refusal
// leaves in it whatever was stored before.
class Reader : public json::EventSink {
 public:
  Reader(const Field& root, void* target, const ReadOptions& options = {}, bool from_text = false)
      : options_(options),
        max_depth_(options.max_depth),
        negative_zero_is_float_(from_text && options.negative_zero_is_float) {
    // The root frame is there before the first event, so the outermost container is counted as
    // level 1.
    stack_.push_back(frame_for(root, target));
  }

  bool on(Event& e, std::string& error) override {
    // Containers inside a skipped value are the skip's own business and do not count.
    if (!stack_.empty() && !std::holds_alternative<SkipFrame>(stack_.back())) {
      // A SkipFrame is popped only after its last event, so it is on top for the opening and the
      // closing of a skipped container alike, and the count stays balanced.
      if (e.kind == EKind::begin_object || e.kind == EKind::begin_array) {
        // With a limit of 2, the third opening bracket of `[[[` fails here before a frame sees it.
        if (++depth_ > max_depth_) {
          error = "recursion limit exceeded";
          return false;
        }
      } else if (e.kind == EKind::end_object || e.kind == EKind::end_array) {
        --depth_;
      }
    }
    // Runs again only for redeliver. For the first number in a list of records, ListFrame opens a
    // RecordFrame and asks for the same event again, and the RecordFrame then refuses it as an
    // invalid type.
    for (;;) {
      if (stack_.empty()) return true;  // the parser refuses anything after the value
      const Step s = std::visit([&](auto& f) { return step(f, e, error); }, stack_.back());
      if (s == Step::fail) return false;
      if (s == Step::done) {
        // The parent is not told that its child is done; it simply sees the next event, such as
        // the next key or the closing bracket.
        stack_.pop_back();
        return true;
      }
      // A step leaves its child in child_ instead of pushing it, because a push can move the
      // frames of the vector while the step still holds a reference to its own.
      if (child_) {
        stack_.push_back(std::move(*child_));
        child_.reset();
      }
      if (s == Step::more) return true;
    }
  }

 private:
  // Asks the field's access for the member's address inside `owner`, so the owner must exist
  // before any of its fields is opened.
  void open_child(const Field& field, void* owner) { child_ = frame_for(field, field.access.member(owner)); }

  std::string invalid_type(const Event& e, std::string_view expected) const {
    return detail::invalid_type(e, expected, options_);
  }
  template <class N>
  std::string invalid_value(N number, std::string_view expected) const {
    return detail::invalid_value(number, expected, options_);
  }
  bool read_u32(const Event& e, uint32_t& out, std::string& error) const {
    return detail::read_u32(e, out, error, options_);
  }

  Step step(ValueFrame& f, Event& e, std::string& error) {
    const Kind kind = f.field->kind;
    // Handled once for all optional kinds. For a plain field null goes on into the switch and is
    // refused like any other wrong type.
    if (e.kind == EKind::null && is_optional(kind)) {
      f.field->access.reset(f.slot);
      return Step::done;
    }
    switch (kind) {
      case Kind::text:
      case Kind::opt_text: {
        if (e.kind != EKind::string) break;
        if (kind == Kind::text) {
          *static_cast<std::string*>(f.slot) = std::move(*e.text);
        } else {
          *static_cast<std::optional<std::string>*>(f.slot) = std::move(*e.text);
        }
        return Step::done;
      }
      case Kind::i64:
      case Kind::opt_i64: {
        int64_t v;
        if (e.kind == EKind::integer) {
          v = e.integer;
        } else if (e.kind == EKind::unsigned_integer) {
          // 9223372036854775807 still fits; 9223372036854775808 is refused here, as the cast below
          // would turn it negative.
          if (e.unsigned_integer > static_cast<uint64_t>(INT64_MAX)) {
            error = invalid_value(e.unsigned_integer, "i64");
            return Step::fail;
          }
          v = static_cast<int64_t>(e.unsigned_integer);
        } else {
          error = invalid_type(e, "i64");
          return Step::fail;
        }
        if (kind == Kind::i64) {
          *static_cast<int64_t*>(f.slot) = v;
        } else {
          *static_cast<std::optional<int64_t>*>(f.slot) = v;
        }
        return Step::done;
      }
      case Kind::u64:
      case Kind::opt_u64: {
        uint64_t v = 0;
        if (e.kind == EKind::unsigned_integer) {
          v = e.unsigned_integer;
        } else if (e.kind == EKind::integer) {
          if (e.integer < 0) {
            error = invalid_value(e.integer, "u64");
            return Step::fail;
          }
          v = static_cast<uint64_t>(e.integer);
        } else {
          error = invalid_type(e, "u64");
          return Step::fail;
        }
        if (kind == Kind::u64) {
          *static_cast<uint64_t*>(f.slot) = v;
        } else {
          *static_cast<std::optional<uint64_t>*>(f.slot) = v;
        }
        return Step::done;
      }
      case Kind::u32: {
        if (!read_u32(e, *static_cast<uint32_t*>(f.slot), error)) return Step::fail;
        return Step::done;
      }
      case Kind::opt_u32: {
        uint32_t v = 0;
        if (!read_u32(e, v, error)) return Step::fail;
        *static_cast<std::optional<uint32_t>*>(f.slot) = v;
        return Step::done;
      }
      case Kind::opt_f64: {
        double v;
        if (e.kind == EKind::floating) {
          // Integers are accepted for a floating field too: 12 is stored as 12.0. Beyond 2^53 the
          // conversion may round.
          v = e.floating;
        } else if (e.kind == EKind::integer) {
          v = static_cast<double>(e.integer);
        } else if (e.kind == EKind::unsigned_integer) {
          v = static_cast<double>(e.unsigned_integer);
        } else {
          error = invalid_type(e, "f64");
          return Step::fail;
        }
        *static_cast<std::optional<double>*>(f.slot) = v;
        return Step::done;
      }
      case Kind::variant: {
        const Variants& variants = *f.field->variants;
        if (e.kind != EKind::string) {
          error = invalid_type(e, variants.name);
          return Step::fail;
        }
        for (size_t i = 0; i < variants.names.size(); ++i) {
          if (variants.names[i] == *e.text) {
            // set_variant gets the position in `names`, so the order of the names must agree with
            // what set_variant makes of an index.
            f.field->access.set_variant(f.slot, i);
            return Step::done;
          }
        }
        error = options_.quote_values
                    ? fmt::format("unknown variant `{}`, expected {}", *e.text, expected_variants(variants))
                    : fmt::format("unknown variant, expected {}", expected_variants(variants));
        return Step::fail;
      }
      case Kind::flag:
      case Kind::opt_flag: {
        if (e.kind != EKind::boolean) {
          error = invalid_type(e, "a boolean");
          return Step::fail;
        }
        if (kind == Kind::flag) {
          *static_cast<bool*>(f.slot) = e.boolean;
        } else {
          *static_cast<std::optional<bool>*>(f.slot) = e.boolean;
        }
        return Step::done;
      }
      default: break;
    }
    // A text field that got something other than a string ends up here.
    error = invalid_type(e, "a string");
    return Step::fail;
  }

  Step step(AnyFrame& f, Event& e, std::string& error) {
    // The target is settled on the first event. For an optional slot null clears it and ends the
    // frame, while for a plain Json slot null is a value to store.
    if (!f.target) {
      if (f.optional) {
        if (e.kind == EKind::null) {
          static_cast<std::optional<Json>*>(f.slot)->reset();
          return Step::done;
        }
        f.target = &static_cast<std::optional<Json>*>(f.slot)->emplace();
      } else {
        f.target = static_cast<Json*>(f.slot);
      }
    }
    // Stores a finished or newly opened value and returns its address: the root, the new last
    // element of an array, or the member made ready by the key event before it. The begin events
    // need that address to put the container on `open`.
    auto place = [&](Json value) -> Json* {
      if (f.open.empty()) {
        *f.target = std::move(value);
        return f.target;
      }
      Json& top = *f.open.back();
      if (top.is_array()) {
        top.push_back(std::move(value));
        return &top.back();
      }
      *f.pending = std::move(value);
      return f.pending;
    };
    switch (e.kind) {
      case EKind::null: place(Json(nullptr)); break;
      case EKind::boolean: place(Json(e.boolean)); break;
      case EKind::integer:
        // From text a signed integer event is negative, except for "-0".
        place(negative_zero_is_float_ && e.integer == 0 ? Json(-0.0) : Json(e.integer));
        break;
      case EKind::unsigned_integer: place(Json(e.unsigned_integer)); break;
      case EKind::floating: place(Json(e.floating)); break;
      case EKind::string: place(Json(std::move(*e.text))); break;
      // For {"a":[1]}: the root is opened, the key makes member "a" pending, the array goes there
      // and is opened, and 1 is appended to it. The two end events then empty `open`, which
      // completes the value.
      case EKind::begin_object: f.open.push_back(place(Json::object())); return Step::more;
      case EKind::begin_array: f.open.push_back(place(Json::array())); return Step::more;
      case EKind::key: {
        Json& object = *f.open.back();
        // Asked before the member is created below, since operator[] would make the key present in
        // any case. Without the option a repeated key takes its later value.
        if (options_.refuse_repeated_keys_in_values && object.contains(*e.text)) {
          error = fmt::format("duplicate field `{}`", *e.text);
          return Step::fail;
        }
        f.pending = &object[std::move(*e.text)];
        *f.pending = nullptr;
        return Step::more;
      }
      case EKind::end_object:
      case EKind::end_array: f.open.pop_back(); break;
    }
    // A scalar at the root leaves `open` empty, so it completes the frame with its single event.
    return f.open.empty() ? Step::done : Step::more;
  }

  Step step(SkipFrame& f, Event& e, std::string&) {
    switch (e.kind) {
      case EKind::begin_object:
      case EKind::begin_array: ++f.depth; return Step::more;
      case EKind::end_object:
      case EKind::end_array: --f.depth; break;
      case EKind::key: return Step::more;
      default: break;
    }
    // For `[1,{}]` the depth goes 1, 1, 2, 1, 0 and the value ends at the last event; a scalar is
    // over at once with depth 0. Keys return earlier because their value is still to come.
    return f.depth == 0 ? Step::done : Step::more;
  }

  Step step(RecordFrame& f, Event& e, std::string& error) {
    const auto& fields = f.shape->fields();
    switch (f.mode) {
      case RecordFrame::Mode::start: {
        // Without `optional`, null falls to the type test below and is refused.
        if (e.kind == EKind::null && f.optional) {
          f.optional->reset(f.slot);
          return Step::done;
        }
        if (e.kind != EKind::begin_object && e.kind != EKind::begin_array) {
          error = invalid_type(e, f.shape->expected());
          return Step::fail;
        }
        // The optional is filled only after the event proved to open a container, so a value of
        // the wrong type leaves the slot as it was.
        f.object = f.optional ? f.optional->emplace(f.slot) : f.slot;
        if (e.kind == EKind::begin_object) {
          f.mode = RecordFrame::Mode::keyed;
        } else {
          // A record may also be written as an array, its elements taken in field order.
          f.mode = RecordFrame::Mode::positional;
          f.array_size = e.size;
        }
        return Step::more;
      }
      case RecordFrame::Mode::keyed: {
        // Values go to child frames, so this frame sees only its own keys and its end_object.
        if (e.kind == EKind::key) {
          size_t index = 0;
          if (const Field* field = f.shape->find(*e.text, index)) {
            // The field at index 3 owns bit 3, the mask 8; finding it already set means the key
            // came twice.
            if (f.seen & (uint64_t{1} << index)) {
              error = fmt::format("duplicate field `{}`", field->key);
              return Step::fail;
            }
            f.seen |= uint64_t{1} << index;
            open_child(*field, f.object);
          } else if (f.shape->refuses_unknown()) {
            error = f.shape->unknown_field(*e.text);
            return Step::fail;
          } else {
            // The SkipFrame swallows the whole value of the unknown key, however deep it is.
            child_ = SkipFrame{};
          }
          return Step::more;
        }
        // end_object: the first missing required field, in field order, is named.
        for (size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].required && !(f.seen & (uint64_t{1} << i))) {
            error = fmt::format("missing field `{}`", fields[i].key);
            return Step::fail;
          }
        }
        return Step::done;
      }
      case RecordFrame::Mode::positional: {
        if (e.kind == EKind::end_array) {
          // All fields not reached must allow a short array. With four fields and two elements the
          // check starts at index 2; if that field may be left out but the next may not, the
          // message says "invalid length 3".
          for (size_t i = f.next; i < fields.size(); ++i) {
            if (!fields[i].may_end_early) {
              error = fmt::format("invalid length {}, expected {} with {} elements", i, f.shape->expected(),
                                  fields.size());
              return Step::fail;
            }
          }
          return Step::done;
        }
        if (f.next == fields.size()) {
          // A parsed value knows its length; in text the extra element is trailing input.
          error = f.array_size != Event::kUnknownSize
                      ? fmt::format("invalid length {}, expected fewer elements in array", f.array_size)
                      : std::string("trailing characters");
          return Step::fail;
        }
        // `next` moves on before the value is read, so at end_array it equals the number of
        // elements taken.
        open_child(fields[f.next++], f.object);
        return Step::redeliver;
      }
    }
    return Step::fail;
  }

  Step step(ListFrame& f, Event& e, std::string& error) {
    if (!f.list) {
      if (e.kind == EKind::null && f.optional) {
        f.field->access.reset(f.slot);
        return Step::done;
      }
      if (e.kind != EKind::begin_array) {
        error = invalid_type(e, "a sequence");
        return Step::fail;
      }
      f.list = f.optional ? f.field->access.emplace(f.slot) : f.slot;
      return Step::more;
    }
    if (e.kind == EKind::end_array) return Step::done;
    // The record is appended first and then filled in place. Its address is needed only until that
    // record is done, before the next append can move the elements.
    child_ = RecordFrame{f.field->shape, f.field->access.append(f.list), nullptr};
    return Step::redeliver;
  }

  Step step(U32ListFrame& f, Event& e, std::string& error) {
    if (!f.list) {
      // Null needs no test of the kind here, as frame_for makes this frame for the optional list
      // alone.
      if (e.kind == EKind::null) {
        f.field->access.reset(f.slot);
        return Step::done;
      }
      if (e.kind != EKind::begin_array) {
        error = invalid_type(e, "a sequence");
        return Step::fail;
      }
      f.list = static_cast<std::vector<uint32_t>*>(f.field->access.emplace(f.slot));
      return Step::more;
    }
    if (e.kind == EKind::end_array) return Step::done;
    uint32_t v = 0;
    if (!read_u32(e, v, error)) return Step::fail;
    f.list->push_back(v);
    return Step::more;
  }

  Step step(MapFrame& f, Event& e, std::string& error) {
    if (!f.started) {
      // Text maps come plain or optional; only the optional kind takes null and has its slot
      // filled through `access`.
      const bool optional = f.field->kind == Kind::opt_text_map;
      if (e.kind == EKind::null && optional) {
        f.field->access.reset(f.slot);
        return Step::done;
      }
      if (e.kind != EKind::begin_object) {
        error = invalid_type(e, "a map");
        return Step::fail;
      }
      f.map = static_cast<std::map<std::string, std::string>*>(optional ? f.field->access.emplace(f.slot) : f.slot);
      f.started = true;
      return Step::more;
    }
    if (e.kind == EKind::end_object) return Step::done;
    if (e.kind == EKind::key) {
      f.key = std::move(*e.text);
      f.have_key = true;
      return Step::more;
    }
    if (e.kind != EKind::string) {
      error = invalid_type(e, "a string");
      return Step::fail;
    }
    // A key that comes again replaces the earlier value.
    f.map->insert_or_assign(std::move(f.key), std::move(*e.text));
    f.have_key = false;
    return Step::more;
  }

  Step step(RecordMapFrame& f, Event& e, std::string& error) {
    if (!f.map) {
      // This frame serves only the optional kind, so null is always allowed in place of the map.
      if (e.kind == EKind::null) {
        f.field->access.reset(f.slot);
        return Step::done;
      }
      if (e.kind != EKind::begin_object) {
        error = invalid_type(e, "a map");
        return Step::fail;
      }
      f.map = f.field->access.emplace(f.slot);
      return Step::more;
    }
    if (e.kind == EKind::end_object) return Step::done;
    // A key: its value is the record that follows.
    child_ = RecordFrame{f.field->shape, f.field->access.map_insert(f.map, std::move(*e.text)), nullptr};
    // The key is used up, so the next event is the first of the new record. That record has no
    // `optional`, and a null value is refused.
    return Step::more;
  }

  Step step(TextListFrame& f, Event& e, std::string& error) {
    if (!f.list) {
      // As with text maps, only the optional kind takes null; a null inside the list is refused as
      // not a string.
      const bool optional = f.field->kind == Kind::opt_text_list;
      if (e.kind == EKind::null && optional) {
        f.field->access.reset(f.slot);
        return Step::done;
      }
      if (e.kind != EKind::begin_array) {
        error = invalid_type(e, "a sequence");
        return Step::fail;
      }
      f.list = static_cast<std::vector<std::string>*>(optional ? f.field->access.emplace(f.slot) : f.slot);
      return Step::more;
    }
    if (e.kind == EKind::end_array) return Step::done;
    if (e.kind != EKind::string) {
      error = invalid_type(e, "a string");
      return Step::fail;
    }
    f.list->push_back(std::move(*e.text));
    return Step::more;
  }

  // Goes through three states: before the map, between members (`value` is null), and inside a
  // member, where `in_array` tells whether its array was opened.
  Step step(ByteMapFrame& f, Event& e, std::string& error) {
    if (!f.started) {
      if (e.kind != EKind::begin_object) {
        error = invalid_type(e, "a map");
        return Step::fail;
      }
      f.started = true;
      // The map starts empty whatever the target held before.
      f.map->clear();
      return Step::more;
    }
    if (!f.value) {
      if (e.kind == EKind::end_object) return Step::done;
      if (e.kind == EKind::key) {
        std::string& slot = (*f.map)[std::move(*e.text)];
        // A repeated key finds the bytes of its first value here; clearing them makes the later
        // array replace them rather than add to them.
        slot.clear();
        // Later insertions do not move the values of a std::map, so the pointer stays good until
        // the array ends.
        f.value = &slot;
        return Step::more;
      }
      // The value of a key: it must open an array.
      error = invalid_type(e, "a sequence");
      return Step::fail;
    }
    if (!f.in_array) {
      if (e.kind == EKind::begin_array) {
        f.in_array = true;
        return Step::more;
      }
      error = invalid_type(e, "a sequence");
      return Step::fail;
    }
    if (e.kind == EKind::end_array) {
      f.in_array = false;
      // Back to the state between members, where only a key or the end of the map is accepted.
      f.value = nullptr;
      return Step::more;
    }
    uint64_t v = 0;
    if (e.kind == EKind::unsigned_integer) {
      v = e.unsigned_integer;
    } else if (e.kind == EKind::integer) {
      error = invalid_value(e.integer, "u8");
      return Step::fail;
    } else {
      error = invalid_type(e, "u8");
      return Step::fail;
    }
    // 255 is the last value that fits a byte; 256 is refused as "invalid value: integer `256`,
    // expected u8".
    if (v > 255) {
      error = invalid_value(v, "u8");
      return Step::fail;
    }
    // Each number becomes one char of the string, so [72,105] is stored as "Hi".
    f.value->push_back(static_cast<char>(static_cast<unsigned char>(v)));
    return Step::more;
  }

  // A copy, so the reader does not depend on the caller's options, which may be the temporary of
  // the default argument.
  ReadOptions options_;
  std::vector<Frame> stack_;
  // Filled by a step and emptied by on() before the next step runs, so there is at most one new
  // frame per step.
  std::optional<Frame> child_;
  size_t max_depth_;
  size_t depth_ = 0;
  // Set only when reading text: there a signed 0 can come just from "-0", while a parsed value may
  // hold an ordinary 0 in signed storage.
  bool negative_zero_is_float_;
};

}  // namespace

// An error carries the position in the text. The target then keeps the members stored before the
// fault, so a caller must not take it as a complete record.
std::expected<void, std::string> read_text(const Field& root, void* target, std::string_view text,
                                           const ReadOptions& options) {
  Reader reader(root, target, options, true);
  // Stored records wrap the values they keep (a message inside a revision line sits three
  // levels deeper than in the request that brought it), so text read back gets more room
  // than a request does (the default limit of 160): whatever the host accepted and wrote must
  // read again. The lexer's own limit only bounds the recursion of skipped values.
  constexpr size_t kLexerDepth = 512;
  // The larger of the two limits is used, so that a max_depth above 512 is not cut short by the
  // lexer.
  if (auto r = json::parse_events(text, reader, std::max(kLexerDepth, options.max_depth)); !r) {
    return std::unexpected(std::move(r.error().message));
  }
  return {};
}

// Strings are moved out of `value`, so it is spent afterwards even if the reading fails. Errors
// come without a position, and the "-0" option has no effect here.
std::expected<void, std::string> read_value(const Field& root, void* target, Json&& value,
                                            const ReadOptions& options) {
  Reader reader(root, target, options);
  return json::value_events(std::move(value), reader);
}

}  // namespace detail
}  // namespace kivo::record
