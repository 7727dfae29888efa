/*
 * Holds the program's help text as one compile-time string and gives it out either as a view or
 * printed to the console. The text is three raw string literals joined around TAVRIK_END_OF_INPUT,
 * which therefore has to expand to a string literal; adjacent literals are joined at translation,
 * so kUsage is a single literal. Its column layout only holds if every line keeps its leading
 * spaces, which is why the text sits against the left margin. usage_text trims the line feed after
 * the opening delimiter, and print_usage prints that same trimmed view.
 */
#include "usage.hpp"

#include "tavrik-cli/console.hpp"

namespace tavrik {
namespace {

// Laid out for a terminal: descriptions start in the 42nd column in the command list and in the
// 24th in the option lists. The version on the first line is the program's; the key that ends
// typed input is this platform's.
constexpr std::string_view kUsage = R"usage(
Tavrik diagnostics 0.2.5

USAGE
    tavrik list                          Show backends, capabilities and displays
    tavrik probe [options]               Measure the capture path
    tavrik input                         Report the input backend and pointer bounds
    tavrik host [options]                Share this screen over the network
    tavrik connect <address> [options]   Join a host and measure the remote path
    tavrik history [--clear]             What connected here, and where this machine went
    tavrik password [off]                Set the permanent password, read from the input
    tavrik saved [forget|os] [machine]   Passwords remembered for other machines
    tavrik play <file.tvrec>             Check a recording, and pull a frame out of it
    tavrik startup [on|off]              Start Tavrik when this machine starts
    tavrik firewall [allow|remove]       Let Tavrik in through this machine's firewall

PROBE OPTIONS
    --seconds <n>      How long to capture, default 5
    --fps <n>          Frame rate to request, default 60
    --display <id>     Target id from `tavrik list`, default the primary display
    --save <path.bmp>  Write the last captured frame to a bitmap
    --no-codec         Measure capture alone, skipping encode and decode
    --no-verify        Encode and decode but skip the byte-for-byte check

HOST OPTIONS
    --bind <addr>      Address or port to listen on, default every interface on 7707
    --display <id>     Display to share, default the primary
    --fps <n>          Frame rate ceiling, default 60
    --sessions <n>     Serve this many peers and exit, default unlimited
    --no-input         Do not accept input from the peer
    --record <path>    Write this screen to a file as it is sent, losslessly.
                       The machine watching is told it is being recorded.
    --trace-input      Print every input event that arrives, one line each. It
                       separates a click that never arrived from one that did,
                       which is the whole of the question when nothing happened.
    --password <text>  Use this password for this run instead of a generated one
    --yes              Let anybody with the password in without asking anybody
    --chat             Send each typed line to whoever is watching, and print
                       what they type. )usage" TAVRIK_END_OF_INPUT R"usage( ends the chat, not the host.
    --downloads <dir>  Where files sent to this machine land
    --send <file>      Offer this file to each machine that connects, once it
                       is in. Repeatable.
    --follow-desktop   Windows: when the desktop in front of somebody stops
                       being the one this runs on (a lock, a sign-in, a
                       security prompt), tell whoever is connected and exit,
                       so their end reconnects to the copy on the new one.
                       What the service starts; not useful by hand.
    --relay <addr>     Also sign in to this relay, so machines on other networks
                       can reach this one. Repeatable.
    --no-relays        Ignore the relays saved in the settings
    --data-dir <path>  Where the identity and settings live

CONNECT OPTIONS
    --seconds <n>      Watch this long once let in, default 10; 0 until the
                       session ends. Dialling and the consent question have
                       limits of their own.
    --save <path.bmp>  Write the last received screen to a bitmap
    --type <text>      Type this into the host once the screen arrives
    --password <text>  The host's password, if it wants one
    --expect <print>   Refuse unless the machine that answers has this fingerprint
    --view-only        Ask to watch without controlling
    --record <path>    Write the screen to a file as it arrives, losslessly.
                       The other machine is told it is being recorded.
    --save-password    Remember the password that got in, for next time
    --sign-in          Type the saved sign-in name and password into the
                       session, for a machine showing its sign-in screen
    --say <text>       Send one chat message once the session is up
    --chat             Send each line you type as a chat message, and print
                       what the other end types. )usage" TAVRIK_END_OF_INPUT R"usage( ends the session.
    --ls <folder>      List a folder on the other machine. Use "" for its drives.
    --send <file>      Send a file from this machine. Repeatable.
    --send-to <folder> Put sent files in this folder on the other machine,
                       instead of its own download folder
    --get <file>       Bring a file here from the other machine. Repeatable.
    --downloads <dir>  Where files from the other machine land
    --tunnel <spec>    Forward a port: local-port:host:remote-port, or
                       local-port:remote-port for the other machine's own
                       loopback. Repeatable. Needs the tunnels permission.
    --relay <addr>     Also try this relay if there is no direct path. Repeatable.
    --no-relays        Ignore the relays saved in the settings
    --data-dir <path>  Where the identity and settings live

CHATTING, FILES AND FORWARDED PORTS
    All three run inside the session, so they are encrypted the same way the
    screen is and they need no second connection.

    Chat needs no permission at either end: somebody already watching a screen
    gains nothing from also being able to type a sentence, and the person whose
    screen it is gains a way to object.

    Files need the files permission, which the prompt offers by default. What
    it allows is genuinely large - reading and writing everything the account
    running Tavrik can reach - and the sentence somebody reads before deciding
    says exactly that.

      tavrik connect 192.168.1.5:7707 --ls ""                  its drives
      tavrik connect 192.168.1.5:7707 --ls "C:\Users"          a folder
      tavrik connect 192.168.1.5:7707 --get "C:\logs\app.log"
      tavrik connect 192.168.1.5:7707 --send report.pdf --send-to "C:\Users\Public"

    **The machine you connect to cannot browse or read this one.** It can offer
    a file, which lands in your download folder under a name it does not
    choose, and `accept-files no` in the settings refuses even that. Permission
    in Tavrik flows one way: somebody at the host decided what you may do, and
    nobody here decided anything about them.

    A forwarded port needs the tunnels permission, which is **not** offered by
    default and has to be asked for. A tunnel reaches whatever the other
    machine's network can reach, which is a larger thing than the machine:

      tavrik connect 192.168.1.5:7707 --tunnel 13389:3389 --seconds 0

    then point Remote Desktop at 127.0.0.1:13389. Nothing about the program
    using it knows it is being forwarded.

PLAY OPTIONS
    --save <frame.bmp> Write one frame out as a bitmap
    --at <seconds>     With --save: the first frame this many seconds in or
                       later, 0 or more; the last frame without this

RECORDING A SESSION
    Either end may record, with --record <file.tvrec> on `tavrik host` or on
    `tavrik connect`. The machine being watched records what it sends; the
    machine watching records what it receives.

    **The other end is told, and cannot refuse.** Both are deliberate. It
    cannot be refused because somebody who can see a screen can photograph it,
    and software that claimed otherwise would be lying. It is announced because
    the honest answer for somebody who does not want to be recorded is to end
    the session, and they can only do that if they know.

    What is stored is the picture, exactly as the codec made it - so recording
    costs a disk write rather than a second encode, and plays back to the pixel.
    Keystrokes and pointer movement are **not** recorded: a file that captured
    somebody typing their password would be a keylogger with a play button.

STARTUP AND FIREWALL OPTIONS
    --data-dir <path>  Where the identity and settings live
    --elevate          Windows only: ask for administrative rights and try again
    --all-users        Windows only: start for every account, not just this one

LEAVING A MACHINE REACHABLE WHEN NOBODY IS AT IT
    `tavrik startup on` makes `tavrik host` start by itself, sharing this
    machine with its saved settings: through a systemd user service where
    systemd runs, or a launch agent on macOS. Anywhere else it changes nothing
    and says why. `tavrik startup` tells what is set up, and `tavrik startup
    off` removes it.

    A launch agent starts when you log in, not at the login window. The
    systemd service starts when this account logs in, or at boot when the
    account may linger: `startup on` asks `loginctl enable-linger` for that,
    and says so when it could not.

    An automatic start is only useful with unattended access turned on and a
    password set. Otherwise every connection waits for somebody at that machine
    to say yes, and the reason it was set to start automatically is that nobody
    is there.

    `tavrik firewall allow` adds the rule that lets sessions in. On Windows it
    covers public, private and domain networks, for this one program and this
    one port, incoming only: Windows calls a network public unless somebody has
    said otherwise, so a narrower rule would be missing on most of the networks
    where being reachable matters. It needs administrative rights on Windows and
    root on Linux. Where Tavrik will not edit a firewall itself, notably `pf`,
    it prints the exact rule instead of writing to a file somebody else owns.

REACHING A MACHINE ON ANOTHER NETWORK
    Give an address and a port when you have one; that is a direct connection
    and it is always tried first.

    When you have not, give the twelve digits instead of an address. Two relays
    are built in, run by Quenthollow, so this normally needs nothing set up:
    both machines meet there and the one being helped has to be running. A relay
    is used only when there is no direct path, and it cannot read the session —
    what it carries is already encrypted. Put `off` after the address in
    settings.txt to refuse them, or add your own with --relay and run
    `tavrik-relay` somewhere both machines can reach.

REMEMBERING PASSWORDS FOR OTHER MACHINES
    `tavrik connect <machine> --save-password` remembers the password that got
    in, and it is offered automatically the next time - including when you type
    only the twelve digits, in which case the handshake is made to produce the
    exact machine it was saved for and the address it was last reached at is
    tried first. `tavrik saved` lists what is held, `tavrik saved forget
    <machine>` removes one.

    `tavrik saved os <machine>` saves that machine's *sign-in* password: the one
    typed at its own login screen. Tavrik never uses it to connect. It types it,
    when you ask with --sign-in, into a session already showing that screen.

    Know the difference before you save the second one. A Tavrik password opens
    one machine's screen sharing and can be changed in a minute. A sign-in
    password opens that machine to whoever holds it, for everything, and is very
    often the same password somebody uses elsewhere.

    They are encrypted with a key derived from this machine's identity, so a
    copy of the file taken anywhere else is unreadable. Anybody who can read
    this machine's Tavrik folder can read them, because the identity is in it.

WHAT HAPPENED ON THIS MACHINE
    `tavrik history` lists sessions in both directions: who connected here, and
    where this machine connected to. It records that a session happened and
    never anything that happened inside one — no pixels, no keystrokes, no file
    names, no passwords. It keeps the last 500 and forgets the rest.

    `history no` in settings.txt stops it. `tavrik history --clear` erases it.

SECURITY
    Every session is encrypted end to end before anything is shown: Noise XX
    with X25519, ChaCha20-Poly1305 and SHA-256. There is no way to turn it off.

    A machine's identifier is a hash of its own key, so no server issues one and
    none can be forged. `tavrik host` prints this machine's identifier and
    fingerprint; give the fingerprint to `tavrik connect --expect` and the
    connection fails unless that exact machine answers.

    Getting in still needs permission: a password, or somebody at the host
    saying yes. Nothing is captured until that has happened.

)usage";

}  // namespace

// The view points into a string literal, which has static storage, so callers may keep it for the
// whole run. substr(1) drops exactly the line feed that lets the text begin on its own source
// line. kUsage is never empty, so substr cannot throw.
std::string_view usage_text() { return kUsage.substr(1); }  // without the raw string's first line feed

// The text already ends with a blank line, so no line feed is added here.
void print_usage() { console::text(usage_text()); }

}  // namespace tavrik
