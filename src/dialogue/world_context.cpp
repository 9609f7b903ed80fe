/*
 * Requests the world context with an empty argument object and, separately, decodes a reply
 * through structs that mirror its JSON nesting to get at the world's id.
 */
#include "dialogue/world_context.hpp"

#include <boost/json/object.hpp>

#include "dialogue/companion.hpp"
#include "util/json.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kContextOp = "context";

// {"result":{"world_id":…}}
struct WorldContext {
  struct Inner {
    std::string worldID;
    template <class V>
    void fields(V& v) {
      v("world_id", worldID);
    }
  };
  Inner result;
  template <class V>
  void fields(V& v) {
    v("result", result);
  }
};

}  // namespace

Task<Result<std::string>> fetchContext(Companion& companion) {
  return companion.bridge().rpc(std::string(kContextOp), boost::json::object());
}

Result<std::string> worldIDOf(std::string_view contextReply) {
  WorldContext context;
  if (auto st = json::decode(contextReply, context); !st) return st.error();
  // The move is spelled out because returning a member of a local would otherwise copy it.
  return std::move(context.result.worldID);
}

}  // namespace tamiro
