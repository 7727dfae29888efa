#include "stdin_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "tavrik-base/os_error.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-cli/console.hpp"
#include "stop_signals.hpp"
#include "terminal.hpp"

namespace tavrik::console {

struct LineReader::Shared {
  int fd = -1;
  int wake[2] = {-1, -1};  // written once to stop the reading thread

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t prompts_waiting = 0;  // prompts registered and not yet given a line
  std::size_t chats_waiting = 0;
  std::deque<ReadLine> for_prompts;
  std::deque<ReadLine> for_chat;
  // Somebody reads chat lines (`chat_line` was called): a line that completes while nobody waits
  // for it, after a question was given up, is kept for the chat's next call rather than lost in
  // the moment between two chat lines.
  bool chat_reads = false;
  bool started = false;
  bool stopping = false;
  std::optional<std::thread> thread;

  // Touched by the reading thread only.
  std::string pending;

  ~Shared() {
    for (int end : wake) {
      if (end >= 0) ::close(end);
    }
  }
};

namespace {

// The next line from the descriptor, or nothing when asked to stop.
std::optional<ReadLine> read_one_line(LineReader::Shared& s) {
  for (;;) {
    if (auto newline = s.pending.find('\n'); newline != std::string::npos) {
      ReadLine line{ReadLine::Kind::Line, s.pending.substr(0, newline + 1), {}};
      s.pending.erase(0, newline + 1);
      return line;
    }
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ReadLine{ReadLine::Kind::Failed, {}, tavrik_base::OsError::from_errno().text()};
    }
    if (fds[1].revents != 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(s.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadLine{ReadLine::Kind::Failed, {}, tavrik_base::OsError::from_errno().text()};
    }
    if (n == 0) {
      if (s.pending.empty()) return ReadLine{ReadLine::Kind::End, {}, {}};
      ReadLine last{ReadLine::Kind::Line, std::move(s.pending), {}};
      s.pending.clear();
      return last;
    }
    s.pending.append(chunk, static_cast<std::size_t>(n));
  }
}

void reading_thread(std::shared_ptr<LineReader::Shared> s) {
  for (;;) {
    {
      std::unique_lock lock(s->mutex);
      s->changed.wait(lock, [&] { return s->stopping || s->prompts_waiting > 0 || s->chats_waiting > 0; });
      if (s->stopping) return;
    }
    std::optional<ReadLine> line = read_one_line(*s);
    if (!line) return;
    std::lock_guard lock(s->mutex);
    // A prompt given up while this thread read leaves a line that no question asked for any more:
    // the chat's if there is one, else nobody's.
    if (s->prompts_waiting > 0) {
      --s->prompts_waiting;
      s->for_prompts.push_back(std::move(*line));
    } else if (s->chats_waiting > 0) {
      --s->chats_waiting;
      s->for_chat.push_back(std::move(*line));
    } else if (s->chat_reads) {
      s->for_chat.push_back(std::move(*line));
    }
    s->changed.notify_all();
  }
}

// Starts the reading thread on first use; the caller holds the lock. When no thread can be
// started, every waiter gets a failure instead of waiting forever.
bool ensure_started(const std::shared_ptr<LineReader::Shared>& s) {
  if (s->started) return true;
  auto thread = tavrik_base::spawn([s] { reading_thread(s); });
  if (!thread) return false;
  s->thread = std::move(*thread);
  s->started = true;
  return true;
}

constexpr std::string_view no_reading_thread = "standard input cannot be read: no thread";

// How often a prompt waiting for its line looks whether a signal asked the command to end.
constexpr auto kStopLook = std::chrono::milliseconds(50);

// Registers a claim on the next line; false when no thread can read it.
bool claim(const std::shared_ptr<LineReader::Shared>& s, bool prompt, std::unique_lock<std::mutex>& lock,
           const std::function<void()>& announce) {
  if (!ensure_started(s)) return false;
  ++(prompt ? s->prompts_waiting : s->chats_waiting);
  s->changed.notify_all();
  if (announce) {
    lock.unlock();
    announce();
    lock.lock();
  }
  return true;
}

ReadLine wait_for(const std::shared_ptr<LineReader::Shared>& s, bool prompt, const std::function<void()>& announce) {
  std::unique_lock lock(s->mutex);
  std::deque<ReadLine>& ready = prompt ? s->for_prompts : s->for_chat;
  if (!prompt) {
    s->chat_reads = true;
    // A line kept while the chat was between two calls is this call's, without a claim.
    if (!ready.empty()) {
      ReadLine line = std::move(ready.front());
      ready.pop_front();
      return line;
    }
  } else if (stop_asked()) {
    return ReadLine{ReadLine::Kind::End, {}, {}};  // not even asked: the command is ending
  }
  if (!claim(s, prompt, lock, announce)) return ReadLine{ReadLine::Kind::Failed, {}, std::string(no_reading_thread)};
  const auto has_line = [&] { return !ready.empty(); };
  if (!prompt) {
    s->changed.wait(lock, has_line);
  } else {
    // A signal that asks the command to end leaves the question unanswered, so that the command
    // can end in order rather than wait for somebody to type.
    while (!s->changed.wait_for(lock, kStopLook, has_line)) {
      if (!stop_asked()) continue;
      if (s->prompts_waiting > 0) --s->prompts_waiting;  // a line that completes now is nobody's
      return ReadLine{ReadLine::Kind::End, {}, {}};
    }
  }
  ReadLine line = std::move(ready.front());
  ready.pop_front();
  return line;
}

}  // namespace

LineReader::LineReader(int fd) : shared_(std::make_shared<Shared>()) {
  shared_->fd = fd;
  if (::pipe2(shared_->wake, O_CLOEXEC) != 0) shared_->wake[0] = shared_->wake[1] = -1;
}

LineReader::~LineReader() {
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    thread = std::move(shared_->thread);
  }
  shared_->changed.notify_all();
  if (shared_->wake[1] >= 0) {
    char byte = 1;
    (void)!::write(shared_->wake[1], &byte, 1);
  }
  if (thread && thread->joinable()) thread->join();
}

ReadLine LineReader::prompt_line(const std::function<void()>& announce) { return wait_for(shared_, true, announce); }

ReadLine LineReader::chat_line() { return wait_for(shared_, false, {}); }

void LineReader::begin_prompt(const std::function<void()>& announce) {
  std::unique_lock lock(shared_->mutex);
  // Without a reading thread the answer is a failure, there at once.
  if (!claim(shared_, true, lock, announce)) {
    shared_->for_prompts.push_back(ReadLine{ReadLine::Kind::Failed, {}, std::string(no_reading_thread)});
    lock.unlock();
    if (announce) announce();
  }
}

std::optional<ReadLine> LineReader::prompt_answer(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_until(lock, until, [&] { return !shared_->for_prompts.empty(); })) return std::nullopt;
  ReadLine line = std::move(shared_->for_prompts.front());
  shared_->for_prompts.pop_front();
  return line;
}

void LineReader::end_prompt() {
  std::lock_guard lock(shared_->mutex);
  // A line that came for the question, a moment too late, is dropped with it.
  if (!shared_->for_prompts.empty()) {
    shared_->for_prompts.pop_front();
  } else if (shared_->prompts_waiting > 0) {
    --shared_->prompts_waiting;
  }
}

LineReader& standard_input() {
  // Never destroyed: its thread may be waiting on the terminal when the process ends.
  static LineReader* reader = new LineReader(STDIN_FILENO);
  return *reader;
}

void stdin_lines(LineReader& reader, tavrik_base::Sender<std::string> lines) {
  for (;;) {
    ReadLine read = reader.chat_line();
    if (read.kind != ReadLine::Kind::Line) return;
    if (!tavrik_base::is_utf8(read.bytes)) return;
    std::string_view text = read.bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) continue;
    if (!lines.send(std::string(text))) return;
  }
}

void stdin_lines(tavrik_base::Sender<std::string> lines) { stdin_lines(standard_input(), std::move(lines)); }

ReadLine ask(std::string_view question, bool hidden) {
  std::optional<HiddenInput> quiet;
  ReadLine answer = standard_input().prompt_line([&] {
    // Echo goes off before the question shows: whatever is typed after it is never on screen.
    if (hidden) quiet.emplace(STDIN_FILENO);
    text(question);
  });
  bool was_quiet = quiet && quiet->active();
  quiet.reset();
  // With echo off the Enter key still shows its line feed; an answer ended by the end of
  // input (Ctrl+D) shows none, so give the next output a line of its own.
  if (was_quiet && !(answer.kind == ReadLine::Kind::Line && answer.bytes.ends_with('\n'))) line();
  return answer;
}

}  // namespace tavrik::console
