#pragma once
// Standard input, read a line at a time by one reader for the whole process.
//
// Two kinds of consumer want typed lines: the chat of `host --chat` and `connect --chat`
// (`stdin_lines`), and the prompts (a password, a consent answer, the questions of `saved os`).
// If each read standard input itself, a line typed as a password could go to whichever reader
// happened to be blocked first, and a password would be sent to the other machine as a chat
// line. Here one thread reads, and only when somebody wants a line; a line that completes while a
// prompt waits belongs to the prompt, otherwise to the chat.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrik-base/channel.hpp"

namespace tavrik::console {

struct ReadLine {
  enum class Kind { Line, End, Failed };
  Kind kind = Kind::End;
  // For Line: the bytes as read, with the line feed that ended them (none for a last line that
  // ended with the input). Not checked for UTF-8: each consumer decides.
  std::string bytes;
  // For Failed: the operating system's description.
  std::string error;
};

class LineReader {
 public:
  // Reads `fd` (not owned). The reading thread starts with the first request.
  explicit LineReader(int fd);
  // Stops and joins the reading thread, also when it is waiting for input.
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line for a prompt. `announce`, when given, runs once the claim on the next line is
  // registered and before waiting, so a question printed there is answered by the line after it.
  // Once a signal asks the command to end (`stop_asked`), the prompt is not answered: it gives
  // `End` within a moment, and at once, without announcing, when the signal came first.
  ReadLine prompt_line(const std::function<void()>& announce = {});

  // A question that may be taken back before it is answered, so that its asker goes on with
  // other work meanwhile (the host's consent question). `begin_prompt` claims the next line as
  // `prompt_line` does, without waiting for it; `prompt_answer` gives that line once it has
  // come; `end_prompt` gives the claim up, and a line that completes after it goes to the chat,
  // or to nobody: never to a later question. One such question at a time.
  void begin_prompt(const std::function<void()>& announce = {});
  // Waits for the answer until `until` (the default: not at all).
  std::optional<ReadLine> prompt_answer(std::chrono::steady_clock::time_point until = {});
  void end_prompt();

  // The next line nobody prompted for.
  ReadLine chat_line();

  // The state the reading thread shares with its owner (defined with the implementation).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The reader of the process's standard input (created on first use and never destroyed).
LineReader& standard_input();

// Body of the detached `--chat` thread: sends each typed line, without its trailing "\r" and
// "\n" characters, to `lines`; skips lines left empty. Ends at the end of input, on a read error,
// on bytes that are not UTF-8, or when the receiver is gone, and then drops the sender.
void stdin_lines(tavrik_base::Sender<std::string> lines);
void stdin_lines(LineReader& reader, tavrik_base::Sender<std::string> lines);

// Asks a question on standard output (no line feed added) and reads the answer from standard
// input. With `hidden` and a terminal on standard input, typed characters are not echoed while
// the answer is read, and echo is back when it returns, also when a signal ended the wait.
ReadLine ask(std::string_view question, bool hidden);

}  // namespace tavrik::console
