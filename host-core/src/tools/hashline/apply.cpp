/*
 * Turns a tagged edit script and a file's bytes into new text through numbered steps in
 * apply_edit, each of which can end the call with a ToolError. The bytes are normalized to LF text
 * and split into line views, named registers are read and filled in script order, and the
 * operations are then lowered into a Plan of deleted lines and rows keyed by gap. The tag and the
 * plan's anchors are checked after lowering, because both checks depend on which lines the script
 * leans on. apply_plan then builds the text in one pass over the old lines. Line numbers in a
 * script refer to the text before the edit, so operations do not shift each other.
 */
#include "tools/hashline/apply.hpp"

#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "support/unicode.hpp"
#include "tools/hashline/parse.hpp"
#include "tools/hashline/store.hpp"
#include "tools/hashline/tag.hpp"

namespace kivo::tools::hashline {
namespace {

// Both ends share the anchor set with real line numbers, which start at 1 and are capped below
// kTail, so neither value can be mistaken for a line.
constexpr uint32_t kHead = 0;
constexpr uint32_t kTail = std::numeric_limits<uint32_t>::max();

// The std::unexpected it returns converts to std::expected of whatever value type the calling
// function has, so one helper serves the void checks and apply_edit alike.
std::unexpected<ToolError> fail(std::string_view code, std::string message) {
  return std::unexpected(ToolError(std::string(code), std::move(message)));
}
std::unexpected<ToolError> range_invalid(std::string message) { return fail("EDIT_RANGE_INVALID", std::move(message)); }

// Changes ASCII letters alone, independent of locale, which is enough for hexadecimal digits.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The lowered script.
struct Plan {
  std::optional<std::string> move_to;
  // Gap g lies after line g, so gap 0 is the head and gap count is the tail. An entry may hold no
  // rows and still count as an insert.
  std::map<uint32_t, std::vector<std::string>> inserts;  // gap -> rows
  std::vector<bool> deleted;                             // by line number
  // Lets apply_plan skip the per-line lookup and lets REM detect a conflict without scanning the
  // flags.
  bool any_deleted = false;
  std::set<uint32_t> anchors;  // kHead and kTail stand for the file's ends
  bool remove = false;
};

// What lowering needs besides the plan: the claims and the lowering count.
struct Lowering {
  uint32_t count = 0;
  // Lines already taken by a range PUT or a CUT, indexed from 1 like Plan::deleted.
  std::vector<bool> claimed_lines;
  std::set<uint32_t> claimed_gaps;
  // Running total of rows put in and lines cut; lines replaced by a range PUT are not counted.
  uint64_t ir = 0;
};

std::expected<void, ToolError> validate_line(uint32_t line, uint32_t count) {
  if (count > 0) {
    if (line < 1 || line > count) return range_invalid(fmt::format("line {} is out of bounds (file has {} lines)", line, count));
  } else if (line != 1) {
    return range_invalid(fmt::format("line {} is out of bounds in an empty file", line));
  }
  return {};
}

std::expected<void, ToolError> claim_range(Lowering& low, uint32_t first, uint32_t last) {
  if (auto ok = validate_line(first, low.count); !ok) return ok;
  if (auto ok = validate_line(last, low.count); !ok) return ok;
  for (uint64_t n = first; n <= last; ++n) {
    if (low.claimed_lines[n]) return range_invalid(fmt::format("overlapping or duplicate anchor on line {}", n));
    low.claimed_lines[n] = true;
  }
  return {};
}

// Different locators can meet in one gap: PUT 3.=4, PUT <3 and PUT >2 all insert at gap 2, so any
// two of them in one script are refused rather than given an order.
std::expected<void, ToolError> claim_insert(Lowering& low, uint32_t gap) {
  if (!low.claimed_gaps.insert(gap).second) {
    return range_invalid(fmt::format("two ops target the same insert gap (index {})", gap));
  }
  return {};
}

std::expected<void, ToolError> bump_ir(Lowering& low, uint64_t rows) {
  // The sum saturates instead of wrapping, so a huge row count cannot come out as a small total
  // and slip under the limit.
  low.ir = rows > std::numeric_limits<uint64_t>::max() - low.ir ? std::numeric_limits<uint64_t>::max() : low.ir + rows;
  if (low.ir > kLoweringLimit) return fail("EDIT_AMPLIFICATION_LIMIT", fmt::format("lowering exceeded {} IR lines", kLoweringLimit));
  return {};
}

std::unexpected<ToolError> block_unresolved(uint32_t line) {
  return fail("EDIT_BLOCK_UNRESOLVED",
              fmt::format("block locator on line {0} is not resolved in this release; use PUT {0}.={0}: or a concrete "
                          "range instead",
                          line));
}

bool is_block(const Locator& l) { return l.kind == Locator::Kind::Block || l.kind == Locator::Kind::AfterBlock; }

// Only head and tail inserts stay where they are whatever changed in between, so only they
// may be applied under a stale tag. A script that deletes or moves the file needs a tag the
// session has actually seen, like any other change.
bool position_stable(const std::vector<ParsedOp>& ops) {
  // One CUT, REM, MV or range PUT makes the whole script unstable. An insert after the last line
  // by number is unstable too, since that number may no longer be the last.
  for (const auto& op : ops) {
    const auto* put = std::get_if<PutOp>(&op);
    if (!put) return false;
    const Locator& l = put->locator;
    if (!(l.kind == Locator::Kind::End || (l.kind == Locator::Kind::Before && l.a == 1))) return false;
  }
  return true;
}

std::string locator_echo(const Locator& l) {
  switch (l.kind) {
    case Locator::Kind::Range: return fmt::format("{}.={}:", l.a, l.b);
    case Locator::Kind::Block: return fmt::format("{}*:", l.a);
    case Locator::Kind::Before: return fmt::format("<{}:", l.a);
    case Locator::Kind::After: return fmt::format(">{}:", l.a);
    case Locator::Kind::End: return ">$:";
    case Locator::Kind::AfterBlock: return fmt::format(">{}*:", l.a);
  }
  return {};
}

// Gives locators in script notation without rows or register names, so the echo stays short
// however much text was inserted.
std::vector<std::string> echo_ops(const std::vector<ParsedOp>& ops) {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const auto& op : ops) {
    if (const auto* put = std::get_if<PutOp>(&op)) {
      out.push_back("PUT " + locator_echo(put->locator));
    } else if (const auto* cut = std::get_if<CutOp>(&op)) {
      out.push_back("CUT " + locator_echo(cut->locator));
    } else if (std::holds_alternative<RemOp>(op)) {
      out.push_back("REM");
    } else {
      out.push_back("MV " + std::get<MvOp>(op).dest);
    }
  }
  return out;
}

// Drops the head and tail markers, so inserting at either end needs no line to have been shown.
// The set keeps the rest ascending and free of duplicates.
std::vector<uint32_t> provenance_anchors(const Plan& plan) {
  std::vector<uint32_t> out;
  for (uint32_t a : plan.anchors) {
    if (a != kHead && a != kTail) out.push_back(a);
  }
  return out;
}

Json anchors_json(const std::vector<uint32_t>& anchors) {
  Json out = Json::array();
  for (uint32_t a : anchors) out.push_back(a);
  return out;
}

// Every anchored line must be one the session was shown; without a seen set there is no check.
std::expected<void, ToolError> check_provenance(const std::vector<std::string_view>& lines, const Plan& plan,
                                                const std::optional<SeenLines>& seen) {
  if (!seen) return {};
  std::vector<uint32_t> unseen;
  for (uint32_t a : provenance_anchors(plan)) {
    if (!seen->contains(a)) unseen.push_back(a);
  }
  if (unseen.empty()) return {};
  Json reveal = Json::array();
  bool clipped_any = false;
  for (size_t i = 0; i < unseen.size() && i < kRevealLines; ++i) {
    const uint32_t n = unseen[i];
    const std::string_view text = n <= lines.size() ? lines[n - 1] : std::string_view{};
    const std::string_view shown = unicode::prefix_chars(text, kRevealChars);
    const bool clipped = shown.size() < text.size();
    clipped_any = clipped_any || clipped;
    reveal.push_back(Json{{"line", n}, {"text", std::string(shown)}, {"clipped", clipped}});
  }
  // One clipped line, or more unseen lines than the reveal holds, makes it partial. With 41 unseen
  // lines, 40 are listed and unseenCount still says 41.
  const bool truncated = unseen.size() > kRevealLines || clipped_any;
  Json extra{{"unseenLines", std::move(reveal)}, {"unseenCount", unseen.size()}, {"revealTruncated", truncated}};
  if (truncated) {
    return std::unexpected(ToolError("EDIT_LINES_UNSEEN",
                                     fmt::format("anchors reference {} unseen line(s); the reveal is truncated \u2014 "
                                                 "re-read the range and retry",
                                                 unseen.size()))
                               .with_extra(std::move(extra)));
  }
  // Marks a complete reveal. apply_edit reads this flag to decide whether to record the lines as
  // seen, so it must stay off the truncated branch above.
  extra["merged"] = true;
  return std::unexpected(ToolError("EDIT_LINES_UNSEEN",
                                   fmt::format("anchors reference lines never displayed ({}). The current content is "
                                               "inlined; retry the same tag unchanged",
                                               fmt::join(unseen, ", ")))
                             .with_extra(std::move(extra)));
}

// The new text: for every gap in order its inserted rows, then the line after it unless deleted.
std::string apply_plan(const std::vector<std::string_view>& lines, const Plan& plan, bool final_newline) {
  // An upper bound, since deleted lines are counted too; it spares the string from growing while
  // rows are appended.
  size_t size = 0;
  for (auto l : lines) size += l.size() + 1;
  for (const auto& [gap, rows] : plan.inserts) {
    for (const auto& r : rows) size += r.size() + 1;
  }
  std::string out;
  out.reserve(size);
  bool any = false;
  auto emit = [&](std::string_view line) {
    out.append(line);
    out.push_back('\n');
    any = true;
  };
  auto ins = plan.inserts.begin();
  const uint32_t count = static_cast<uint32_t>(lines.size());
  // The loop runs one step past the last line to reach the tail gap. For lines a, b, c and PUT
  // 2.=2 with row x, gap 0 emits a, gap 1 emits x and skips b, and gap 2 emits c.
  for (uint32_t g = 0; g <= count; ++g) {
    // The map is sorted by gap, so one iterator moving forward keeps pace with g. A gap beyond
    // count would stop it there, which the locator checks during lowering rule out.
    if (ins != plan.inserts.end() && ins->first == g) {
      for (const auto& r : ins->second) emit(r);
      ++ins;
    }
    if (g < count && !(plan.any_deleted && plan.deleted[g + 1])) emit(lines[g]);
  }
  // Handled apart because there is no trailing newline to remove, and pop_back on an empty string
  // is undefined.
  if (!any) return final_newline ? "\n" : "";
  if (!final_newline) out.pop_back();
  return out;
}

}  // namespace

std::expected<EditSuccess, ToolError> apply_edit(std::string_view display_path, std::string_view store_key,
                                                 std::string_view tag_text, std::string_view ops_text,
                                                 std::string bytes, const std::optional<HashlineContext>& context) {
  // A null store means no registers, no record of seen lines and no unknown-tag check; edits
  // without named registers can still go through.
  HashlineStore* store = context && context->store ? context->store.get() : nullptr;
  const std::string_view session = context ? std::string_view(context->session_id) : std::string_view{};

  // 1. The tag's form.
  if (!is_tag_form(tag_text)) {
    return fail("EDIT_TAG_REQUIRED", "tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or Edit result");
  }
  // Upper case gives one spelling for the comparisons with the header's tag, the live tag and the
  // store.
  const std::string tag = upper(tag_text);

  // 2. The script.
  auto parsed = parse_ops(ops_text);
  if (!parsed) return fail(parsed.error().code, std::move(parsed.error().message));
  std::vector<ParsedOp>& ops = parsed->ops;

  // 3. A header names this path and tag.
  if (parsed->header_path && parsed->header_tag &&
      (*parsed->header_path != display_path || *parsed->header_tag != tag)) {
    return fail("INVALID_ARGUMENT", fmt::format("ops header [{}#{}] disagrees with path={} tag={}", *parsed->header_path,
                                                *parsed->header_tag, display_path, tag));
  }

  // 4. The current text.
  const NormalizedFile current = normalize_owned_file(std::move(bytes));
  const std::string live_tag = tag_of_lf_text(current.text);
  // These are views into current.text, so current must outlive lines and stay unmodified until the
  // new text is built.
  const std::vector<std::string_view> lines = split_lines(current.text);
  // The cap keeps kTail from ever being a valid line number.
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(lines.size(), kTail - 1));
  const bool had_final_newline = !current.text.empty() && current.text.back() == '\n';

  // 5. Registers, in script order: a paste after a CUT into the same register gets its lines.
  for (auto& op : ops) {
    // A paste that comes before a CUT into the same register gets what the session's register held
    // before this call. Its rows are copied into the operation here, so lowering treats them like
    // rows written in the script.
    if (auto* put = std::get_if<PutOp>(&op); put && put->register_name) {
      const std::string& name = *put->register_name;
      std::optional<std::vector<std::string>> rows;
      if (store) rows = store->get_register(session, name);
      if (!rows || rows->empty()) return fail("EDIT_REGISTER_EMPTY", fmt::format("register @{} is empty; CUT into it first", name));
      put->rows = std::move(*rows);
      put->register_name.reset();
    } else if (auto* cut = std::get_if<CutOp>(&op)) {
      const Locator& l = cut->locator;
      // Other locator kinds and ranges past the end are passed over here because lowering refuses
      // them with its own errors; capturing such a range would read beyond the line vector.
      if (l.kind != Locator::Kind::Range || l.a > count || l.b > count) continue;
      const size_t n = static_cast<size_t>(l.b) - l.a + 1;
      if (n > kCutCaptureLines) return fail("INVALID_ARGUMENT", fmt::format("CUT capture exceeds {} lines", kCutCaptureLines));
      size_t capture_bytes = 0;
      // Each line counts one extra byte for its newline.
      for (uint32_t k = l.a; k <= l.b; ++k) capture_bytes += lines[k - 1].size() + 1;
      if (capture_bytes > kCutCaptureBytes) {
        return fail("INVALID_ARGUMENT", fmt::format("CUT capture exceeds {} bytes", kCutCaptureBytes));
      }
      // Comes after the size limits, so those hold for a CUT without a register as well.
      if (!cut->register_name) continue;
      if (!store) {
        return fail("EDIT_REGISTER_EMPTY",
                    fmt::format("named register @{} needs a session snapshot store", *cut->register_name));
      }
      std::vector<std::string> capture;
      capture.reserve(n);
      for (uint32_t k = l.a; k <= l.b; ++k) capture.emplace_back(lines[k - 1]);
      store->put_register(session, *cut->register_name, std::move(capture));
    }
  }

  // 6. The plan.
  Plan plan;
  plan.deleted.assign(static_cast<size_t>(count) + 2, false);
  Lowering low;
  low.count = count;
  low.claimed_lines.assign(static_cast<size_t>(count) + 2, false);
  bool seen_rem = false;
  bool seen_mv = false;
  for (const auto& op : ops) {
    if (const auto* put = std::get_if<PutOp>(&op)) {
      const Locator& l = put->locator;
      if (is_block(l)) return block_unresolved(l.a);
      // Charged after register pastes are filled in, so pasting one register many times counts in
      // full toward the limit.
      if (auto ok = bump_ir(low, put->rows.size()); !ok) return std::unexpected(std::move(ok.error()));
      uint32_t gap = 0;
      switch (l.kind) {
        case Locator::Kind::Range:
          if (auto ok = claim_range(low, l.a, l.b); !ok) return std::unexpected(std::move(ok.error()));
          for (uint64_t n = l.a; n <= l.b; ++n) {
            plan.deleted[n] = true;
            // An empty file has no line to have been shown: its line 1 is its head.
            plan.anchors.insert(count == 0 ? kHead : static_cast<uint32_t>(n));
          }
          plan.any_deleted = true;
          gap = l.a - 1;
          break;
        case Locator::Kind::Before:
          if (auto ok = validate_line(l.a, count); !ok) return std::unexpected(std::move(ok.error()));
          plan.anchors.insert(l.a == 1 ? kHead : l.a);
          gap = l.a - 1;
          break;
        case Locator::Kind::After:
          if (auto ok = validate_line(l.a, count); !ok) return std::unexpected(std::move(ok.error()));
          if (count == 0) {
            // After line 1 of an empty file is its head: rows there would otherwise vanish.
            plan.anchors.insert(kHead);
            gap = 0;
          } else {
            plan.anchors.insert(l.a);
            gap = l.a;
          }
          break;
        case Locator::Kind::End:
          plan.anchors.insert(kTail);
          gap = count;
          break;
        // Block locators have returned above, so the remaining kinds do not reach this label.
        default:
          break;
      }
      if (auto ok = claim_insert(low, gap); !ok) return std::unexpected(std::move(ok.error()));
      // The gap was just claimed, so this entry is new. It is created even for a PUT with no rows,
      // and the REM conflict check and the final-newline rule both look at whether the map is
      // empty.
      auto& rows = plan.inserts[gap];
      rows.insert(rows.end(), put->rows.begin(), put->rows.end());
    } else if (const auto* cut = std::get_if<CutOp>(&op)) {
      const Locator& l = cut->locator;
      if (is_block(l)) return block_unresolved(l.a);
      if (l.kind != Locator::Kind::Range) return fail("EDIT_PARSE_FAILED", "CUT requires a range (N.=M) or a block (N*)");
      // A CUT claims lines but no gap, so CUT 3.=4 can share a script with PUT >2, and the new
      // rows then take the place of the cut lines.
      if (auto ok = claim_range(low, l.a, l.b); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = bump_ir(low, static_cast<uint64_t>(l.b) - l.a + 1); !ok) return std::unexpected(std::move(ok.error()));
      for (uint64_t n = l.a; n <= l.b; ++n) {
        plan.deleted[n] = true;
        plan.anchors.insert(static_cast<uint32_t>(n));
      }
      plan.any_deleted = true;
    } else if (std::holds_alternative<RemOp>(op)) {
      if (seen_rem) return range_invalid("duplicate REM in one call");
      seen_rem = true;
      plan.remove = true;
    } else {
      if (seen_mv) return range_invalid("duplicate MV in one call");
      seen_mv = true;
      plan.move_to = std::get<MvOp>(op).dest;
    }
  }

  // 7. What cannot go together.
  if (plan.remove && plan.move_to) return range_invalid("REM and MV cannot share one Edit call");
  if (plan.remove && (plan.any_deleted || !plan.inserts.empty())) return range_invalid("REM cannot combine with PUT or CUT");

  // 8. The tag against the live file and what the session has seen.
  std::vector<std::string> warnings;
  if (tag == live_tag) {
    if (store) {
      std::optional<SeenLines> seen;
      // The seen set comes from a snapshot with the same text as the live file. Without such a
      // snapshot it stays unset and check_provenance lets the plan through.
      if (auto snap = store->latest_matching_text(session, store_key, current.text)) seen = std::move(snap->seen);
      if (auto ok = check_provenance(lines, plan, seen); !ok) {
        const Json& extra = ok.error().extra;
        if (extra.value("merged", false)) {
          // Recording the revealed lines against this same text is what lets an identical retry
          // find them in the seen set. After a partial reveal nothing is recorded, and the range
          // has to be read again.
          SeenLines revealed;
          for (const auto& entry : extra["unseenLines"]) revealed.insert(entry["line"].get<uint32_t>());
          store->merge_seen_lines(session, store_key, current.text, revealed);
        }
        return std::unexpected(std::move(ok.error()));
      }
    }
  } else if (position_stable(ops)) {
    warnings.push_back(fmt::format("stale tag {} applied at file head/tail; live tag is {}", tag, live_tag));
  } else {
    Json extra{{"liveTag", live_tag}, {"expectedTag", tag}};
    // Separates a tag this session has no record of for the file from one it knows but that no
    // longer matches. Without a store the two cannot be told apart, and the mismatch error below
    // is returned.
    if (store && !store->lookup_tag(session, store_key, tag)) {
      return std::unexpected(ToolError("EDIT_TAG_UNKNOWN",
                                       fmt::format("tag {} is well-formed but this session never recorded it for {}; "
                                                   "Read the file and retry with the live tag {}",
                                                   tag, display_path, live_tag))
                                 .with_extra(std::move(extra)));
    }
    extra["anchors"] = anchors_json(provenance_anchors(plan));
    return std::unexpected(ToolError("EDIT_TAG_MISMATCH",
                                     fmt::format("tag {} does not hash the live file (live tag {}); Read {} and retry "
                                                 "with the live tag",
                                                 tag, live_tag, display_path))
                               .with_extra(std::move(extra)));
  }

  // 9. The result.
  EditSuccess out;
  out.crlf = current.crlf;
  out.bom = current.bom;
  out.warnings = std::move(warnings);
  out.ops = echo_ops(ops);
  // Returns ahead of the identical-text check, which a removal would fail because its text is
  // unchanged.
  if (plan.remove) {
    out.text = current.text;
    out.tag = tag;
    out.removed = true;
    return out;
  }
  // A non-empty file keeps its ending: one that ends without a newline still does after an insert
  // at the tail. An empty file has no ending to keep, so inserted rows are closed with a newline.
  const bool final_newline = (count >= 1 && had_final_newline) || (count == 0 && !plan.inserts.empty());
  out.text = apply_plan(lines, plan, final_newline);
  // A move with no other change is valid although the text is the same. This test must run before
  // move_to is moved into the result.
  if (out.text == current.text && !plan.move_to) {
    return fail("EDIT_NO_CHANGE", "apply produced identical text; widen or shrink the range so it names changed lines only");
  }
  out.tag = tag_of_lf_text(out.text);
  out.moved_to = std::move(plan.move_to);
  return out;
}

}  // namespace kivo::tools::hashline
