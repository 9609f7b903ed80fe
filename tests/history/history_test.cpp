// The history store on a real file system: key and path, loading of damaged files, trimming,
// the replace-by-rename save with owner-only modes, failures that are only logged, and clearing.
#include "dialogue/history.hpp"
#include "util/task_group.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/files.hpp"
#include "support/read_only_dir.hpp"
#include "util/log.hpp"

namespace tamiro {
namespace {

namespace stdfs = std::filesystem;
using test::modeOf;
using test::readWhole;

// A fresh directory standing for App.dir, with its "history" folder, removed afterwards.
class HistoryDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (stdfs::temp_directory_path() / "history-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ASSERT_EQ(::mkdir((dir_ + "/history").c_str(), 0700), 0);
  }
  void TearDown() override {
    log::setCapture({});
    ::chmod((dir_ + "/history").c_str(), 0700);  // may be gone; then nothing to undo
    stdfs::remove_all(dir_);
  }

  std::string path() const { return historyPath(dir_, "world-1", "Steve"); }

  static void writeFile(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << p;
  }

  // Runs `f` and returns the lines it logged.
  static std::vector<std::string> logged(const std::function<void()>& f) {
    std::vector<std::string> lines;
    log::setCapture([&lines](std::string_view l) { lines.emplace_back(l); });
    f();
    log::setCapture({});
    return lines;
  }

  std::string dir_;
};

std::vector<Message> numbered(int n) {
  std::vector<Message> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(Message{.role = i % 2 ? "user" : "assistant", .content = std::to_string(i)});
  return out;
}

TEST(HistoryPath, KeyIsSha256OfWorldZeroByteAndName) {
  // printf 'abc\0Steve' | sha256sum
  EXPECT_EQ(historyPath("/cfg", "abc", "Steve"),
            "/cfg/history/63e5fba93683d0c33ce7b913df2b39ede24bd86feaec2abd0ef1e902a084ec00.json");
  // Names that differ only in case are different players.
  EXPECT_EQ(historyPath("/cfg/", "abc", "steve"),
            "/cfg/history/d0ae1732fb75c6d56afd3f042348856c31b72dae6ebd268593641a6dd5e55236.json");
  // The zero byte keeps the two parts apart.
  EXPECT_NE(historyPath("/cfg", "abc", "Steve"), historyPath("/cfg", "abcS", "teve"));
}

TEST_F(HistoryDir, LoadKeepsWhatDecodes) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    std::vector<Message> want;
  };
  const std::vector<Case> cases = {
      {"missing file", nullptr, {}},
      {"empty file", "", {}},
      {"object at top level", "{}", {}},
      {"not JSON", "[{\"role\":\"user\"", {}},
      {"trailing data", "[] []", {}},
      {"number as content",
       R"([{"role":"user","content":5},{"role":"assistant","content":"hi"}])",
       {{.role = "user"}, {.role = "assistant", .content = "hi"}}},
      {"element of the wrong type",
       R"([{"role":"user","content":"a"},7,{"role":"assistant","content":null}])",
       {{.role = "user", .content = "a"}, {}, {.role = "assistant"}}},
      {"unknown keys and tool calls",
       R"([{"role":"assistant","content":"","x":1,"tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"tamiro_action","arguments":"{\"action\":\"spawn\"}"}}]}])",
       {{.role = "assistant",
         .toolCalls = {{.id = "c1",
                        .type = "function",
                        .function = {.name = "tamiro_action",
                                     .arguments = R"({"action":"spawn"})"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path().c_str());
    if (c.content != nullptr) writeFile(path(), c.content);
    EXPECT_EQ(loadHistory(path()), c.want);
  }
}

TEST_F(HistoryDir, LoadOfADirectoryIsEmpty) {
  ASSERT_TRUE(stdfs::create_directory(path()));
  EXPECT_TRUE(loadHistory(path()).empty());
}

TEST_F(HistoryDir, TrimShowsTheLastTwentyAndSaveKeepsTwentyTwo) {
  writeFile(path(), json::encode(numbered(25)));
  const auto trimmed = trimHistory(loadHistory(path()));
  ASSERT_EQ(trimmed.size(), kHistoryShown);
  EXPECT_EQ(trimmed.front().content, "6");
  EXPECT_EQ(trimmed.back().content, "25");

  saveHistory(path(), trimmed, "вопрос", "ответ");
  auto want = trimmed;
  want.push_back({.role = "user", .content = "вопрос"});
  want.push_back({.role = "assistant", .content = "ответ"});
  const auto saved = loadHistory(path());
  EXPECT_EQ(saved.size(), kHistoryKept);
  EXPECT_EQ(saved, want);

  // Short lists are shown whole.
  EXPECT_EQ(trimHistory(numbered(20)), numbered(20));
  EXPECT_EQ(trimHistory(numbered(3)), numbered(3));
}

TEST_F(HistoryDir, SaveOverDamagedFileWritesCompactArray) {
  for (const char* old : {"", "{}"}) {
    SCOPED_TRACE(old);
    writeFile(path(), old);
    auto lines = logged([&] {
      saveHistory(path(), trimHistory(loadHistory(path())), "a <b> & \"c\"", "ок\n");
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(readWhole(path()),
              R"([{"role":"user","content":"a \u003cb\u003e \u0026 \"c\""},)"
              R"({"role":"assistant","content":"ок\n"}])");
  }
}

TEST_F(HistoryDir, SaveKeepsLoadedMessagesAsLoaded) {
  const std::string old =
      R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"n","arguments":"{}"}}]},{"role":"tool","content":"r",)"
      R"("tool_call_id":"c1"}])";
  writeFile(path(), old);
  saveHistory(path(), loadHistory(path()), "q", "a");
  EXPECT_EQ(readWhole(path()), old.substr(0, old.size() - 1) +
                                  R"(,{"role":"user","content":"q"},)"
                                  R"({"role":"assistant","content":"a"}])");
}

TEST_F(HistoryDir, SavedFileIsOwnerOnlyWhateverTheUmaskAndLeftovers) {
  const mode_t oldMask = ::umask(0);
  const std::string tmp = path() + ".tmp";
  // A temporary file left by an earlier failed save, and a history file, both world-readable.
  writeFile(tmp, "junk");
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  writeFile(path(), "[]");
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);

  saveHistory(path(), {}, "q", "a");
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_FALSE(stdfs::exists(tmp));
  EXPECT_EQ(loadHistory(path()).size(), 2u);

  // A fresh file under an open umask is owner-only too.
  std::remove(path().c_str());
  saveHistory(path(), {}, "q", "a");
  EXPECT_EQ(modeOf(path()), 0600u);
  ::umask(oldMask);
}

TEST_F(HistoryDir, FailedSaveIsOnlyLoggedAndLeavesTheFile) {
  const std::string original = R"([{"role":"user","content":"old"}])";
  std::optional<test::ReadOnlyDir> readOnly;
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* logStart;
    bool originalKept;  // false: there was no file to keep
  };
  const std::vector<Case> cases = {
      {"history directory missing", [&] { stdfs::remove_all(dir_ + "/history"); },
       "history: open ", false},
      {"temporary name taken by a directory",
       [&] {
         writeFile(path(), original);
         stdfs::create_directories(path() + ".tmp/x");
       },
       "history: open ", true},
      {"history name taken by a directory", [&] { stdfs::create_directories(path() + "/x"); },
       "history: rename ", false},
      {"read-only history directory",
       [&] {
         writeFile(path(), original);
         readOnly.emplace(dir_ + "/history");
         ASSERT_EQ(readOnly->failure(), "");
       },
       "history: open ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readOnly.reset();
    stdfs::remove_all(dir_ + "/history");
    ASSERT_TRUE(stdfs::create_directory(dir_ + "/history"));
    c.setup();

    auto lines = logged([&] { saveHistory(path(), {}, "q", "a"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.logStart, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(path() + ".tmp"), std::string::npos) << lines[0];
    if (c.originalKept) {
      EXPECT_EQ(readWhole(path()), original);
    }
    // A failed rename removes its temporary file again.
    if (std::string(c.logStart) == "history: rename ") {
      EXPECT_FALSE(stdfs::exists(path() + ".tmp"));
    }
    if (readOnly) {
      EXPECT_EQ(lines[0], "history: open " + path() + ".tmp: " + readOnly->refusal());
    }
  }
}

// Saves off the loop, then notes that it went on and on which thread.
Task<void> saveAndMark(std::string path, std::vector<Message> trimmed, bool& ended, std::thread::id& resumedOn) {
  co_await saveHistoryOffLoop(std::move(path), std::move(trimmed), "q", "a");
  resumedOn = std::this_thread::get_id();
  ended = true;
}

// The save off the loop writes what the save on it writes, logs what it logs, and hands the
// awaiting coroutine back to the loop's thread; the loop counts the save as work, so run() does
// not return before it has ended.
TEST_F(HistoryDir, SaveOffTheLoopIsTheSameSaveResumedOnTheLoop) {
  const std::string other = historyPath(dir_, "world-2", "Steve");
  saveHistory(other, numbered(3), "q", "a");

  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    if (fails) stdfs::remove_all(dir_ + "/history");
    boost::asio::io_context loop;
    bool ended = false;
    std::thread::id resumedOn;
    auto lines = logged([&] {
      TaskGroup tasks(loop.get_executor());
      tasks.start(saveAndMark(path(), numbered(3), ended, resumedOn));
      loop.run();
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    if (fails) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("history: open " + path() + ".tmp: ", 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(readWhole(path()), readWhole(other));
      EXPECT_EQ(modeOf(path()), 0600u);
    }
  }
}

// A loop that goes while a save is under way waits for the save, which is never ended early.
TEST_F(HistoryDir, SaveOffTheLoopOutlivesItsLoop) {
  bool ended = false;
  {
    boost::asio::io_context loop;
    std::thread::id resumedOn;
    TaskGroup tasks(loop.get_executor());
    tasks.start(saveAndMark(path(), {}, ended, resumedOn));
    loop.poll();  // up to the hand-over to the save's thread
  }
  EXPECT_FALSE(ended);  // its loop never ran again
  EXPECT_EQ(loadHistory(path()).size(), 2u);
}

TEST_F(HistoryDir, Clear) {
  // No file: nothing to do, no error.
  EXPECT_TRUE(clearHistory(path()).ok());

  writeFile(path(), "[]");
  EXPECT_TRUE(clearHistory(path()).ok());
  EXPECT_FALSE(stdfs::exists(path()));

  // Any other failure is the answer's error, with the platform's text.
  stdfs::create_directories(path() + "/x");
  const auto s = clearHistory(path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "remove " + path() + ": Directory not empty");
  EXPECT_TRUE(stdfs::exists(path()));
}

TEST(HistoryTexts, ClearCommandIsTheWholeQuestionInBytes) {
  EXPECT_EQ(kClearHistoryCommand.size(), 27u);
}

}  // namespace
}  // namespace tamiro
