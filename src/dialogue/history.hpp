// The conversation history store: one JSON file per world and player under <dir>/history,
// holding the recent "user" questions and "assistant" answers, oldest first.
//
// Nothing is kept in memory: each question loads the file afresh, and a save replaces it by a
// rename, so a reader never sees it half-written. Files are not locked; only a session's worker
// touches its history, one question at a time. Every function but saveHistoryOffLoop may block
// on the local file system and nothing else; none of them may be ended early.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/message.hpp"
#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

// Messages the model is shown for one question.
inline constexpr std::size_t kHistoryShown = 20;
// Messages a saved file holds at most: the shown ones plus the new question and answer.
inline constexpr std::size_t kHistoryKept = 22;

// The whole question, byte for byte, that removes the history instead of asking the model.
inline constexpr std::string_view kClearHistoryCommand = "очисти историю";
// What the player is told once the history is gone (or was never there).
inline constexpr std::string_view kHistoryClearedText = "Тамиро: история диалога очищена.";

// <dir>/history/<sha-256 of worldID, a zero byte, playerName as 64 hex digits>.json
std::string historyPath(const std::string& dir, std::string_view worldID,
                        std::string_view playerName);

// The stored messages; never fails. A missing or unreadable file gives an empty list; content
// that decodes only in part gives that part (a top level that is not an array gives nothing, a
// member or element of the wrong type is left empty).
std::vector<Message> loadHistory(const std::string& path);

// Removes the file. A file that did not exist is not an error; any other failure is.
Status clearHistory(const std::string& path);

// The last kHistoryShown messages.
std::vector<Message> trimHistory(std::vector<Message> messages);

// Appends the question and the final text to `trimmed` and replaces the file with the result:
// written to "<path>.tmp" (created 0600), that file's data flushed to the disk (fsync), then
// renamed onto `path`. The history directory is not synced, so a crash soon after may undo the
// rename and leave the previous history, whole. A failure is only logged as "history: " plus
// its text; the answer goes on without it. The flush waits for the disk: under write load,
// tens of milliseconds.
void saveHistory(const std::string& path, std::vector<Message> trimmed,
                 std::string_view question, std::string_view finalText);

// saveHistory on a thread of its own (one per event loop, made with the first save), so that
// the loop goes on serving meanwhile; the awaiting coroutine resumes on its own executor once
// the file is in place or the failure is logged. A save that has begun is never ended early:
// the loop counts it as work, and a loop that goes meanwhile waits for it to end.
Task<void> saveHistoryOffLoop(std::string path, std::vector<Message> trimmed, std::string question,
                              std::string finalText);

}  // namespace tamiro
