// Quoting of names for error texts: double quotes around the text, with backslash escapes for
// quotes, backslashes and characters that cannot be shown, so that a hostile archive entry
// name cannot break or forge a log line. The form is Go's %q: \a \b \f \n \r \t \v, \xNN for
// other control bytes and for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for characters
// that are not printable (spaces other than " ", format, private-use and non-characters);
// other characters stay as they are. Pure; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tamiro {

std::string goQuote(std::string_view text);

}  // namespace tamiro
