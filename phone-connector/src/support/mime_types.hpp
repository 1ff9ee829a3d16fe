#pragma once
// The fixed table from file-name extensions to MIME types.
#include <string>
#include <string_view>

namespace kivo::phone::mime {

// The type registered for an extension given with its leading "." (".pdf"), matched without
// regard to letter case; empty text when there is none.
std::string type_by_extension(std::string_view ext);

// The extension of a file name: from the last "." after the last "/", with the "."; empty
// text when there is none.
std::string_view extension(std::string_view name);

}  // namespace kivo::phone::mime
