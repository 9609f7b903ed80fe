// The JSON reader and writer.
//
// Attacker controls: the whole text handed to json::decode / json::parse, as the game, the
// model service, the update server and files on disk all supply JSON.
// Must never happen: a crash, an out-of-bounds read or undefined behaviour while reading; an
// encoding of whatever was decoded that is not JSON again (json::parse refuses it); a generic
// value written by json::write that a strict parser (no invalid UTF-8) refuses; a round trip
// that does not settle after one pass (decode, encode, decode, encode gives the same text).
#include <boost/json/parse.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace {

using namespace tamiro;

// As deep as the program's own reader goes.
constexpr std::size_t kMaxDepth = 10000;

struct Inner {
  std::string name;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  template <class V> void fields(V& v) {
    v("name", name);
    v("count", count);
    v("tags", tags, json::omitEmpty);
  }
};

// Every kind of field a record may have.
struct Sample {
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  double ratio = 0;
  std::vector<std::int64_t> numbers;
  std::vector<Inner> items;
  Inner inner;
  std::map<std::string, std::string> labels;
  std::map<std::string, Inner> byName;
  json::Raw raw;
  json::Raw extra;
  boost::json::value any;
  template <class V> void fields(V& v) {
    v("text", text);
    v("flag", flag);
    v("number", number);
    v("ratio", ratio);
    v("numbers", numbers);
    v("items", items);
    v("inner", inner);
    v("labels", labels);
    v("byName", byName, json::omitEmpty);
    v("raw", raw);
    v("extra", extra, json::omitEmpty);
    v("any", any);
  }
};

// Encoding what was decoded gives JSON that decodes without a fault, and one more pass changes
// nothing (the first pass may rewrite invalid UTF-8 and merge keys that became equal).
template <class T>
void roundTrip(const T& decoded, std::string_view what) {
  const std::string first = json::encode(decoded);
  fuzz::check(json::parse(first).ok(), what);
  T again{};
  fuzz::check(json::decode(first, again).ok(), what);
  const std::string second = json::encode(again);
  T third{};
  fuzz::check(json::decode(second, third).ok(), what);
  fuzz::check(json::encode(third) == second, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);

  Sample sample;
  (void)json::decode(text, sample);  // faults leave fields as they were; the rest still counts
  roundTrip(sample, "record round trip");

  std::vector<Inner> list;
  (void)json::decode(text, list);
  roundTrip(list, "list round trip");

  std::map<std::string, std::int64_t> map;
  (void)json::decode(text, map);
  roundTrip(map, "map round trip");

  // Read-only shape: objects kept whole, as the chat-event handler keeps "properties".
  boost::json::object object;
  (void)json::decode(text, object);

  if (auto parsed = json::parse(text)) {
    const std::string written = json::write(*parsed);
    boost::json::parse_options strictOptions;
    strictOptions.max_depth = kMaxDepth;
    boost::system::error_code ec;
    const boost::json::value strict = boost::json::parse(written, ec, {}, strictOptions);
    fuzz::check(!ec, "generic value written as strict JSON");
    const std::string rewritten = json::write(strict);
    auto reread = json::parse(rewritten);
    fuzz::check(reread.ok() && json::write(*reread) == rewritten, "generic value settles");
  }
  return 0;
}
