// The protocol guide heads every method the host serves, and no method it does not serve.
// The served names come from the method table itself, prefix families included.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rpc/dispatcher.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {
namespace {

// The text of every Markdown heading outside fenced code, trimmed.
std::vector<std::string> headings(std::istream& in) {
  std::vector<std::string> out;
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || !line.starts_with('#')) continue;
    const size_t text = line.find_first_not_of('#');
    if (text == std::string::npos || line[text] != ' ') continue;
    out.emplace_back(unicode::trim_whitespace(std::string_view(line).substr(text)));
  }
  return out;
}

// A heading that is one name in backticks and nothing else names a method.
bool names_a_method(const std::string& heading) {
  return heading.size() > 2 && heading.front() == '`' && heading.back() == '`' &&
         heading.find('`', 1) == heading.size() - 1;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

TEST(ProtocolGuide, HeadsEveryServedMethodOnceAndNoOther) {
  std::ifstream in(KIVO_PROTOCOL_DOC);
  ASSERT_TRUE(in) << "cannot read " << KIVO_PROTOCOL_DOC;

  std::map<std::string, int> headed;
  for (const auto& h : headings(in)) {
    if (names_a_method(h)) ++headed[h.substr(1, h.size() - 2)];
  }
  const std::vector<std::string> served_list = method_table().names();
  const std::set<std::string> served(served_list.begin(), served_list.end());
  ASSERT_EQ(served.size(), served_list.size()) << "the method table lists a name twice";

  std::set<std::string> missing, unknown, repeated;
  for (const auto& name : served) {
    if (!headed.contains(name)) missing.insert(name);
  }
  for (const auto& [name, count] : headed) {
    if (!served.contains(name)) unknown.insert(name);
    if (count > 1) repeated.insert(name);
  }
  EXPECT_TRUE(missing.empty()) << "served methods without a heading in docs/protocol.md:" << listed(missing);
  EXPECT_TRUE(unknown.empty()) << "method headings in docs/protocol.md that the host does not serve:"
                               << listed(unknown);
  EXPECT_TRUE(repeated.empty()) << "methods headed more than once:" << listed(repeated);
}

}  // namespace
}  // namespace kivo::rpc
