/*
 * Handles queued questions strictly one after another: a listen word goes to the recorder,
 * anything else is answered, and a failed answer is logged and told without ending the loop.
 */
#include "dialogue/worker.hpp"

#include "app/app.hpp"
#include "dialogue/addressing.hpp"
#include "dialogue/answer.hpp"
#include "link/session.hpp"
#include "util/log.hpp"
#include "voice/listen.hpp"

namespace tamiro {

void startWorker(std::shared_ptr<Session> session) {
  // The captured pointer keeps the session alive for as long as the loop runs.
  session->app.tasks.spawn([session](std::stop_token) {
    while (auto question = session->queue.pop(session->stopToken())) {
      if (isListenWord(*question)) {
        record(*session);
        continue;
      }
      if (auto st = answer(*session, *question); !st) {
        log::line("dialogue: " + st.error().text);
        session->tell("Тамиро: " + st.error().text);
      }
    }
  });
}

}  // namespace tamiro
