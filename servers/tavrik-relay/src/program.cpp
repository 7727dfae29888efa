/*
 * Runs the relay process from its arguments to the accept loop. Options are parsed first; help,
 * version or a usage error end the program before anything listens. Then the file limit is raised,
 * the bind text is resolved and listened on, a `Context` with one shared registry and the standard
 * log is built, the banner is printed, the housekeeping thread is started, and `Relay::run`
 * accepts forever. Each accepted connection gets its own detached thread running `serve` with a
 * copy of the context, so every thread reaches the same registry through its shared pointer.
 */
#include "tavrik-relay/program.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-base/socket.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-relay/threads.hpp"

namespace tavrik_relay {

// ---- options and texts ----

std::variant<Options, Finish> parse_options(std::span<const std::string_view> words) {
  // Options keep their defaults unless a word changes them; a later --bind wins, so "-b a -b b"
  // binds b.
  Options options;
  auto usage = [](std::string message) {
    // Usage errors exit with status 2 and print only to standard error.
    return Finish{2, {}, fmt::format("tavrik-relay: {}\nTry --help.\n", message)};
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "-b" || word == "--bind") {
      if (i + 1 == words.size()) return usage("--bind needs an address");
      // The pre-increment consumes the address, so the loop does not read it as an option.
      options.bind = std::string(words[++i]);
    } else if (word == "-q" || word == "--quiet") {
      options.quiet = true;
    } else if (word == "-h" || word == "--help") {
      // Help and version end parsing at once: "--help --bogus" gives status 0 and the help text,
      // the later word unchecked.
      return Finish{0, help_text(), {}};
    } else if (word == "-V" || word == "--version") {
      return Finish{0, fmt::format("tavrik-relay {}\n", kVersionText), {}};
    } else {
      return usage(fmt::format("unknown option `{}`", word));
    }
  }
  return options;
}

std::string help_text() {
  return fmt::format(
      "Tavrik relay {0}\n"
      "\n"
      "Pairs two outbound connections so that two machines on different networks can\n"
      "reach each other. It cannot read what it carries, because the session is\n"
      "already encrypted end to end by the time it arrives here.\n"
      "\n"
      "USAGE\n"
      "    tavrik-relay [--bind <address>] [--quiet]\n"
      "\n"
      "OPTIONS\n"
      "    -b, --bind <address>   Where to listen. Default 0.0.0.0:{1}.\n"
      "                           Use a port your firewall lets through; 443 is often\n"
      "                           the only one that works from a restricted network.\n"
      "    -q, --quiet            Do not print a line per connection.\n"
      "    -h, --help             This.\n"
      "    -V, --version          Print the version.\n"
      "\n"
      "THEN\n"
      "    In Tavrik on both machines, add this relay's address in the settings and\n"
      "    turn it on. The machine being helped has to be running for the other one to\n"
      "    reach it: a relay does not store anything and cannot wake a computer up.\n",
      kVersionText, 7708);
}

std::string banner_text(std::string_view local_address) {
  return fmt::format(
      "Tavrik relay {}\n"
      "\n"
      "  {:<23}{}\n"
      "  {:<23}{}\n"
      "  {:<23}{}\n"
      "\n"
      "Point both machines at this address in Tavrik's settings.\n"
      "\n",
      kVersionText, "listening on", local_address, "what it can read", "nothing: what it carries is already encrypted",
      "what it writes down", "nothing");
}

// ---- listening ----

std::expected<Fd, tavrik_base::OsError> listen_on_addresses(std::span<const SocketAddress> addresses) {
  // Returned only when resolution gave no addresses at all.
  tavrik_base::OsError last = tavrik_base::OsError::message("could not resolve to any addresses");
  for (const SocketAddress& address : addresses) {
    auto socket = tavrik_base::listen_on(address);
    // The first address that listens wins; the ones after it are never tried.
    if (socket) return std::move(*socket);
    last = std::move(socket.error());
  }
  return std::unexpected(std::move(last));
}

std::expected<Fd, tavrik_base::OsError> listen_on(std::string_view bind) {
  auto addresses = tavrik_base::resolve(bind, tavrik_base::PortSign::digits_only);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  return listen_on_addresses(*addresses);
}

void raise_file_limit() {
  rlimit limit{};
  // Nothing changes when the limits cannot be read or the soft limit already reaches the hard one;
  // the result of setrlimit is not checked.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- housekeeping ----

void sweep_once(const Context& context) {
  std::size_t dropped;
  {
    std::lock_guard lock(context.registry->mutex);
    const auto now = Clock::now();
    // One `now` serves both steps, so they judge ages against the same instant.
    dropped = context.registry->registry.sweep(now, context.timings.pairing_max_age);
    context.registry->registry.forget_faded(now, context.limits);
  }
  // The line is written after the lock is released, so no thread waits on the output while the
  // registry is held.
  if (dropped > 0) context.log->event(fmt::format("dropped {} pairing(s) nobody came back for", dropped));
}

void start_housekeeping(Context context) {
  // Kept apart because `context` is moved into the thread body, yet a failure to start must still
  // be reported.
  auto log = context.log;
  auto started = start_detached([context = std::move(context)] {
    for (;;) {
      // Sleeping comes first, so the first sweep runs one period (30 s by default) after start.
      std::this_thread::sleep_for(context.timings.sweep_every);  // resumes after a signal
      sweep_once(context);
    }
  });
  // Without it, pairings still leave with their own requests; only stragglers stay.
  if (!started) log->failure(fmt::format("the housekeeping thread could not be started: {}", started.error().text()));
}

// ---- accept loop ----

Relay::Relay(Fd listener, Context context)
    : listener_(std::move(listener)), context_(std::move(context)), overload_lines_(context_.timings.overload_line_every) {}

void Relay::run() {
  for (;;) accept_once();
}

void Relay::accept_once() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // SOCK_CLOEXEC keeps accepted sockets out of any program this process might execute.
  const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // An interrupted accept simply returns; `run` calls again.
    if (error == EINTR) return;
    // Out of descriptors or memory, the same failure would repeat at once while the connection
    // waits in the backlog: pause instead of spinning, and say so only now and then.
    const bool exhausted = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    // Other failures are always reported; exhaustion only when the rate limit allows, at most one
    // line per `overload_line_every` (5 s by default).
    if (!exhausted || overload_lines_.allow(Clock::now())) {
      context_.log->failure(
          fmt::format("a connection could not be accepted: {}", tavrik_base::os_error_text(error)));
    }
    if (exhausted) std::this_thread::sleep_for(context_.timings.accept_backoff);
    return;
  }
  Fd connection(fd);
  // Each thread gets its own copy of the context; the registry and log inside it are shared
  // pointers, so all threads see the same ones.
  auto started = start_detached([connection = std::move(connection), context = context_]() mutable {
    serve(std::move(connection), context);
  });
  if (!started) {
    // The connection went with the thread's body; the relay goes on serving the others.
    auto peer = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&address), length);
    context_.log->failure(fmt::format("{}: closed, no thread to serve it: {}", peer ? peer->text() : "unknown",
                                      started.error().text()));
  }
}

// ---- the program ----

int main(int argc, char** argv) {
  tavrik_base::hold_standard_descriptors();  // before anything is opened
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

  auto parsed = parse_options(words);
  // A `Finish` may carry text for either stream; writing an empty one writes nothing.
  if (auto* finish = std::get_if<Finish>(&parsed)) {
    write_fully(STDOUT_FILENO, finish->out);
    write_fully(STDERR_FILENO, finish->err);
    return finish->status;
  }
  const Options options = std::get<Options>(parsed);

  // Each control channel holds two descriptors and each relayed pair four; the usual soft limit
  // of 1024 would cap a relay at a few hundred sessions.
  raise_file_limit();

  auto listener = listen_on(options.bind);
  if (!listener) {
    // Failing to listen exits with status 1, apart from the usage errors' 2.
    write_fully(STDERR_FILENO, fmt::format("tavrik-relay: cannot listen on {}: {}\n", options.bind, listener.error()));
    return 1;
  }
  // `Limits` keeps its defaults here; only `Timings` is named, also at its defaults.
  Context context{std::make_shared<registry::Shared>(), Log::standard(options.quiet), Timings{}};
  const auto local = SocketAddress::local_of(listener->get());
  // The banner shows the listener's own address when it can be read, else the bind text as typed.
  write_fully(STDOUT_FILENO, banner_text(local ? local->text() : options.bind));
  // Started before the accept loop, on a copy of the context that shares the same registry.
  start_housekeeping(context);
  // `run` never returns, so once listening the program ends only from outside.
  Relay(std::move(*listener), std::move(context)).run();
}

}  // namespace tavrik_relay
