#include "util/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/unicode.hpp"

namespace tamiro::json {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr char kHexDigits[] = "0123456789abcdef";

bool asciiNeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Where the run of bytes from `i` that are written as they stand ends: ASCII that needs no
// escape and whole UTF-8 sequences other than U+2028 and U+2029.
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (asciiNeedsEscape(c)) break;
      ++i;
      continue;
    }
    const auto [rune, len] = unicode::decode(s.substr(i));
    if ((rune == unicode::kReplacement && len == 1) || rune == 0x2028 || rune == 0x2029) break;
    i += len;
  }
  return i;
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // parsed JSON never holds these; keep the output valid JSON
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Plain decimal notation in the usual range, exponent form outside it, both the shortest
  // text that reads back as the same double.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  // "1e-07" is written "1e-7"; positive exponents keep their two digits ("1e+21").
  const std::size_t n = t.size();
  if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
    out.append(t.substr(0, n - 2));
    out += t[n - 1];
  } else {
    out.append(t);
  }
}

void writeGeneric(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_int64()).ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.get_uint64()).ptr);
      break;
    }
    case boost::json::kind::double_: appendNumber(out, v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      appendQuoted(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeGeneric(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, std::string_view(m->key().data(), m->key().size()));
        out += ':';
        writeGeneric(out, m->value());
      }
      out += '}';
      break;
    }
  }
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

std::size_t skipString(std::string_view s, std::size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
  return i;
}

// Builds the value like boost::json::parser does, except for numbers with a fraction or an
// exponent: Boost's own conversion (1.81) can be one unit in the last place off for long
// mantissas or large exponents, so that "1.03795e+304" and the shortest text of the double it
// gives read as two different doubles, and a value written and read again never settles. Those
// numbers are converted again from their text by std::from_chars, which rounds correctly.
struct ValueBuilder {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
  using Code = boost::system::error_code;
  using Text = boost::json::string_view;

  boost::json::value_stack st;
  std::string number;  // the text of the current number, when it comes in parts

  bool on_document_begin(Code&) { return true; }
  bool on_document_end(Code&) { return true; }
  bool on_object_begin(Code&) { return true; }
  bool on_object_end(std::size_t n, Code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(Code&) { return true; }
  bool on_array_end(std::size_t n, Code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(Text s, std::size_t, Code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(Text s, std::size_t, Code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(Text s, std::size_t, Code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(Text s, std::size_t, Code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(Text s, Code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, Text, Code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, Text, Code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, Text s, Code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    const char* end = number.data() + number.size();
    const auto r = std::from_chars(number.data(), end, exact);
    // Out of range keeps Boost's result (infinity or zero), as before.
    if (r.ec == std::errc() && r.ptr == end) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, Code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(Code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(Text, Code&) { return true; }
  bool on_comment(Text, Code&) { return true; }
};

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The value of the \uXXXX escape that starts at s[i], or -1 when none does.
long unicodeEscapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    const int digit = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    u = u << 4 | digit;
  }
  return u;
}

// Boost refuses a whole text for one surrogate escape that is not half of a proper pair, and
// such escapes are common: a script that cuts a string in the middle of an emoji writes one.
// Each reads as U+FFFD instead: it is rewritten to \ufffd before parsing. The rewrite keeps the
// text's length, so the offsets of parse errors still point into the text as it came. Returns
// none when there is nothing to rewrite.
std::optional<std::string> replaceLoneSurrogates(std::string_view s) {
  constexpr std::string_view kReplacementEscape = "\\ufffd";
  std::optional<std::string> out;
  std::size_t i = s.find('"');
  while (i < s.size()) {
    i = s.find_first_of("\"\\", i + 1);  // inside a string: its end or an escape
    if (i >= s.size()) break;
    if (s[i] == '"') {
      i = s.find('"', i + 1);  // the next string's start
      continue;
    }
    const long u = unicodeEscapeAt(s, i);
    if (u < 0) {
      ++i;  // a two-character escape (or a broken one, which the parser reports)
    } else if (isHighSurrogate(u) && isLowSurrogate(unicodeEscapeAt(s, i + 6))) {
      i += 11;
    } else {
      if (isHighSurrogate(u) || isLowSurrogate(u)) {
        if (!out) out.emplace(s);
        out->replace(i, kReplacementEscape.size(), kReplacementEscape);
      }
      i += 5;
    }
  }
  return out;
}

}  // namespace

Result<boost::json::value> parse(std::string_view text) {
  const auto mended = replaceLoneSurrogates(text);
  if (mended) text = *mended;
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // such bytes are kept and written back as \ufffd
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<ValueBuilder> p(opt);
  p.handler().st.reset();
  boost::system::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (ec == boost::json::error::incomplete || text.find_first_not_of(" \t\r\n") == text.npos)
      return Error("unexpected end of JSON input");
    if (ec == boost::json::error::extra_data)
      return Error("invalid character after top-level value at offset " + std::to_string(n));
    return Error("invalid JSON at offset " + std::to_string(n) + ": " + ec.message());
  }
  return p.handler().st.release();
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs that need nothing in one piece: the texts are mostly Cyrillic.
    const std::size_t j = plainRunEnd(s, i);
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 15];
      }
      ++i;
      continue;
    }
    // The run stopped at a byte that is not UTF-8 (one byte) or at U+2028/U+2029.
    const auto [rune, len] = unicode::decode(s.substr(i));
    if (rune == 0x2028 || rune == 0x2029) out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    else out += "\\ufffd";
    i += len;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string write(const boost::json::value& v) {
  std::string out;
  writeGeneric(out, v);
  return out;
}

void Writer::separate() {
  if (needComma_) out_ += ',';
}
void Writer::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
}
void Writer::endObject() {
  out_ += '}';
  needComma_ = true;
}
void Writer::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
}
void Writer::endArray() {
  out_ += ']';
  needComma_ = true;
}
void Writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  needComma_ = false;
}
void Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  needComma_ = true;
}
void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  needComma_ = true;
}
void Writer::integer(std::int64_t i) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
  needComma_ = true;
}
void Writer::number(double d) {
  separate();
  appendNumber(out_, d);
  needComma_ = true;
}
void Writer::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}
void Writer::value(const boost::json::value& v) {
  separate();
  writeGeneric(out_, v);
  needComma_ = true;
}
void Writer::raw(std::string_view text) {
  separate();
  out_.append(text);
  needComma_ = true;
}

namespace detail {

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    default: return "number";
  }
}

void typeFault(Faults& f, const boost::json::value& v, std::string_view field, const char* want) {
  std::string what = "json: cannot unmarshal ";
  what += kindName(v);
  if (v.is_number() && !v.is_double() && std::string_view(want) == "int64") {
    what += ' ';
    what += write(v);
  }
  if (field.empty()) {
    what += " into value of type ";
  } else {
    what += " into field ";
    what += field;
    what += " of type ";
  }
  what += want;
  f.add(std::move(what));
}

std::vector<MemberSpan> topLevelMembers(std::string_view s) {
  std::vector<MemberSpan> out;
  std::size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t keyEnd = skipString(s, i);
    auto key = parse(s.substr(i, keyEnd - i));
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    const std::size_t valueEnd = skipValue(s, i);
    if (key && key->is_string())
      out.push_back({std::string(key->get_string().data(), key->get_string().size()),
                     s.substr(i, valueEnd - i)});
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

}  // namespace detail
std::optional<std::string> stringMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

std::optional<std::string> stringMemberAnyCase(const boost::json::object& o, std::string_view key) {
  const boost::json::value* last = nullptr;
  for (const auto& m : o)
    if (unicode::equalFoldAscii(m.key(), key)) last = &m.value();
  const auto* s = last != nullptr ? last->if_string() : nullptr;
  if (s == nullptr) return std::nullopt;
  return std::string(s->data(), s->size());
}

}  // namespace tamiro::json
