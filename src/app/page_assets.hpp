// The status page's own files: the page, its script and its style, served by the program
// (nothing is loaded from elsewhere). The page carries the mark {{token}} where the program
// puts its token.
#pragma once

#include <string_view>

namespace tamiro::page {

std::string_view html();
std::string_view script();
std::string_view style();

}  // namespace tamiro::page
