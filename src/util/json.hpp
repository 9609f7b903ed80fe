// The one JSON module of the program.
//
// Writing: compact text; generic values (boost::json::value) have object members sorted by the
// bytes of their names at every level; records are written in the order their `fields` lists
// them; inside strings "<", ">", "&", U+2028 and U+2029 are \u escapes, control characters are
// escaped, and bytes that are not valid UTF-8 become \ufffd; numbers are the shortest text that
// reads back as the same double (so 1.0 is written 1).
//
// Reading into records: a member matches a field name exactly or, failing that, without regard
// to ASCII letter case; unknown members are ignored; null leaves a field as it was; a member of
// the wrong type leaves its field as it was while decoding goes on, and the first such fault is
// reported at the end; anything after the first value is a failure. `Raw` fields keep the exact
// bytes of their member (top-level members only).
//
// A record describes itself once, for both directions:
//
//   struct Message {
//     std::string role, content;
//     template <class V> void fields(V& v) {
//       v("role", role);
//       v("content", content);
//       v("tool_calls", toolCalls, json::omitEmpty);
//     }
//   };
//
// Thread-safety: every function here is pure; call it from any thread.
#pragma once

#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.hpp"
#include "util/unicode.hpp"

namespace tamiro::json {

// A member whose exact JSON text is kept (reading) or written unchanged (writing).
struct Raw {
  std::string text;  // empty when the member was absent
  bool operator==(const Raw&) const = default;
};

// Field option: leave the member out when the value is empty (string, list, map, Raw).
inline constexpr struct OmitEmpty {
} omitEmpty;

// Parses one JSON text the way the program reads all JSON: invalid UTF-8 inside strings is
// accepted as it stands, a \u escape of a UTF-16 surrogate that is not half of a proper pair
// reads as U+FFFD, nesting may go 10000 deep, trailing data fails.
Result<boost::json::value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view s);
  void boolean(bool b);
  void integer(std::int64_t i);
  void number(double d);
  void null();
  void value(const boost::json::value& v);  // generic: object members sorted by name
  void raw(std::string_view text);           // already valid JSON, written unchanged

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  template <class T>
  void write(const T& v);

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Appends `s` as a JSON string literal (quotes included) with the escapes above.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Generic value, members sorted at every level.
std::string write(const boost::json::value& v);

// The text of member `key` (matched exactly) when it is a string; none when it is missing or
// of another type.
std::optional<std::string> stringMember(const boost::json::object& o, std::string_view key);
// The same for the last member whose name is `key` without regard to ASCII letter case, as
// peers that spell their members in other cases are read; none when that member is no string.
std::optional<std::string> stringMemberAnyCase(const boost::json::object& o, std::string_view key);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct FieldWriter {
  Writer& w;
  template <class T>
  void operator()(std::string_view name, const T& v) {
    w.key(name);
    w.write(v);
  }
  template <class T>
  void operator()(std::string_view name, const T& v, OmitEmpty) {
    if constexpr (std::is_same_v<T, Raw>) {
      if (v.text.empty()) return;
    } else {
      if (v.empty()) return;
    }
    (*this)(name, v);
  }
};

}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::FieldWriter& fw) { t.fields(fw); };

template <class T>
void Writer::write(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_convertible_v<T, std::string_view>) {
    string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    number(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    value(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    raw(v.text.empty() ? std::string_view("null") : std::string_view(v.text));
  } else if constexpr (detail::IsVector<T>::value) {
    beginArray();
    for (const auto& e : v) write(e);
    endArray();
  } else if constexpr (detail::IsMap<T>::value) {
    beginObject();  // std::map iterates in byte order of the keys
    for (const auto& [k, e] : v) {
      key(k);
      write(e);
    }
    endObject();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) write(*v); else null();
  } else if constexpr (Record<T>) {
    beginObject();
    detail::FieldWriter fw{*this};
    const_cast<T&>(v).fields(fw);  // the writer only reads the fields
    endObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
std::string encode(const T& v) {
  Writer w;
  w.write(v);
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace detail {

// Collects the first fault of a decode; decoding goes on after a fault.
struct Faults {
  std::optional<Error> first;
  void add(std::string text) {
    if (!first) first = Error(std::move(text));
  }
};

const char* kindName(const boost::json::value& v);
void typeFault(Faults& f, const boost::json::value& v, std::string_view field, const char* want);

template <class T>
void read(const boost::json::value& v, T& out, Faults& f, std::string_view field);

struct FieldTable {
  struct Entry {
    std::string_view name;
    void* target;
    void (*assign)(const boost::json::value&, void*, Faults&, std::string_view);
    bool raw;
  };
  std::vector<Entry> entries;

  template <class T>
  void operator()(std::string_view name, T& target, OmitEmpty = {}) {
    entries.push_back(Entry{name, &target,
                            [](const boost::json::value& v, void* t, Faults& f,
                               std::string_view n) { read(v, *static_cast<T*>(t), f, n); },
                            std::is_same_v<T, Raw>});
  }

  const Entry* find(std::string_view key) const {
    for (const auto& e : entries)
      if (e.name == key) return &e;
    for (const auto& e : entries)
      if (unicode::equalFoldAscii(e.name, key)) return &e;
    return nullptr;
  }
};

template <class T>
concept Readable = requires(T& t, FieldTable& ft) { t.fields(ft); };

template <class R>
void readRecord(const boost::json::object& o, R& out, Faults& f) {
  FieldTable table;
  out.fields(table);
  for (const auto& m : o) {
    const auto* e = table.find(m.key());
    if (e == nullptr || m.value().is_null()) continue;
    e->assign(m.value(), e->target, f, e->name);
  }
}

template <class T>
void read(const boost::json::value& v, T& out, Faults& f, std::string_view field) {
  if (v.is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = v.if_string()) out.assign(s->data(), s->size());
    else typeFault(f, v, field, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = v.if_bool()) out = *b;
    else typeFault(f, v, field, "bool");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (const auto* i = v.if_int64()) out = *i;
    else typeFault(f, v, field, "int64");
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) out = v.to_number<double>();
    else typeFault(f, v, field, "float64");
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (const auto* o = v.if_object()) out = *o;
    else typeFault(f, v, field, "object");
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = write(v);  // nested raw members are rewritten, not kept byte for byte
  } else if constexpr (IsVector<T>::value) {
    const auto* a = v.if_array();
    if (a == nullptr) return typeFault(f, v, field, "array");
    out.clear();
    out.resize(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) read((*a)[i], out[i], f, field);
  } else if constexpr (IsMap<T>::value) {
    const auto* o = v.if_object();
    if (o == nullptr) return typeFault(f, v, field, "object");
    for (const auto& m : *o) read(m.value(), out[std::string(m.key())], f, field);
  } else if constexpr (Readable<T>) {
    if (const auto* o = v.if_object()) readRecord(*o, out, f);
    else typeFault(f, v, field, "object");
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

// Byte spans of the top-level members of an object text that is known to be valid JSON.
struct MemberSpan {
  std::string key;  // decoded
  std::string_view raw;
};
std::vector<MemberSpan> topLevelMembers(std::string_view validObjectText);

}  // namespace detail

// Decodes `text` onto `out` (which keeps its values where the text says nothing). Returns the
// first fault; on a fault in a member the rest is still decoded.
template <class T>
Status decode(std::string_view text, T& out) {
  auto parsed = parse(text);
  if (!parsed) return parsed.error();
  detail::Faults f;
  const boost::json::value& v = *parsed;
  if constexpr (detail::Readable<T>) {
    if (v.is_object()) {
      detail::readRecord(v.get_object(), out, f);
      detail::FieldTable table;
      out.fields(table);
      bool anyRaw = false;
      for (const auto& e : table.entries) anyRaw = anyRaw || e.raw;
      if (anyRaw) {
        // Keep the exact bytes of raw members; the last of equal names wins, as above.
        for (const auto& m : detail::topLevelMembers(text)) {
          const auto* e = table.find(m.key);
          if (e != nullptr && e->raw && m.raw != "null")
            static_cast<Raw*>(e->target)->text.assign(m.raw);
        }
      }
    } else if (!v.is_null()) {
      detail::typeFault(f, v, "", "object");
    }
  } else {
    detail::read(v, out, f, "");
  }
  if (f.first) return *f.first;
  return {};
}

}  // namespace tamiro::json
