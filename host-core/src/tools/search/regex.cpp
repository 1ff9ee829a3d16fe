// Compiles patterns with PCRE2 and searches text under fixed limits. compile prepares the code,
// match data and limits once, and find reuses them for each search. Copies of a Regex share one
// Impl, including the match data that find overwrites. The code unit width must be defined before
// pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tools/search/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace kivo::tools::search {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;
  ~Impl() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, Options options) {
  uint32_t flags = 0;
  // Without PCRE2_MATCH_INVALID_UTF, a bad byte in the subject would make pcre2_match fail, and
  // find would report no match.
  if (options.utf) flags |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  // The end is anchored inside the engine so that it backtracks to reach it: "a|ab" matches all of
  // "ab".
  if (options.anchored) flags |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (options.multiline) pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, cc);
  pcre2_compile_context_free(cc);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return std::unexpected(fmt::format("regex parse error: {} at offset {}", reinterpret_cast<const char*>(buf), offset));
  }
  Regex r;
  r.impl_ = std::make_shared<Impl>();
  r.impl_->code = code;
  // Failure here is no error: find then uses the interpreter.
  r.impl_->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  r.impl_->data = pcre2_match_data_create_from_pattern(code, nullptr);
  r.impl_->context = pcre2_match_context_create(nullptr);
  // JIT code heeds only the match limit; the depth and heap limits (64 MiB) bind the interpreter.
  pcre2_set_match_limit(r.impl_->context, 10'000'000);
  pcre2_set_depth_limit(r.impl_->context, 1'000'000);
  pcre2_set_heap_limit(r.impl_->context, 64 * 1024);  // KiB
  return r;
}

Regex::Match Regex::find(std::string_view subject, size_t start, size_t* begin, size_t* end) const {
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // Passing `start` instead of cutting the subject keeps earlier text visible: "^b" does not match
  // "ab" from 1.
  const int rc = impl_->jit ? pcre2_jit_match(impl_->code, s, subject.size(), start, 0, impl_->data, impl_->context)
                            : pcre2_match(impl_->code, s, subject.size(), start, 0, impl_->data, impl_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return Match::no;
  if (rc < 0) {
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      return Match::limit;
    }
    return Match::no;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(impl_->data);
  if (begin) *begin = ov[0];
  if (end) *end = ov[1];
  return Match::yes;
}

}  // namespace kivo::tools::search
