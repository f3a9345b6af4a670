// The loopback HTTP server of the shell stand-in (127.0.0.1, the port it
// was asked for when that one is free, else one the kernel picks): GET serves the asset table, POST /ipc/<key> carries one
// call of the page, GET /events upgrades to the WebSocket that carries
// events to the page.
//
// Every request must name this server in Host ("127.0.0.1:<port>"), which
// defeats DNS rebinding. IPC and events also need the page's Origin (the
// server's own) and a window key: the header "x-quorrin-key" on IPC, the
// WebSocket subprotocol "quorrin-key.<key>" on events. Each window has its
// own key, made from the system's random source at launch; the key names
// the calling window. Nothing of a refused request reaches a handler, no
// body is read before its head has passed these checks, and no key is ever
// logged.
//
// A browser window is opened on a one-time address, "/open/<ticket>", so
// no key stands in a command line: the server honours a ticket once,
// within `ticket_ttl`, and only for a client socket of this server's own
// user, and answers it with a redirect to the page with its key in the
// fragment. Another use is refused and logged; the refusal page offers a
// fresh address.
//
// Events: every frame waiting for a page goes out in one gathered write
// (one WebSocket frame each), so the queue drains as fast as the socket
// takes bytes. A page is dropped only when its socket takes nothing for
// `event_stall` or it falls `event_queue_bytes` behind.
//
// Floods: a request head must be whole within `head_deadline` of the wait
// for it (trickling cannot extend it), every answer must be written within
// `write_deadline`, and when every slot is taken a new connection drops the
// oldest one that never showed a key (first those waiting for a head), else
// a keyed one between calls, else the keyed one whose answer has waited the
// longest for its reader, so the page and keyed calls are still answered.
// Event sockets are a pool of their own (`max_event_connections`): pages
// that hold them never take a slot from a call or a page load, and when
// they are all taken the one idle the longest makes room.
//
// The server (one thread, `shell-http`, on `base/net`: request heads by
// `http_parse_request_head` from the connection's own buffer, so requests
// sent back to back keep their bytes; a keyed call's body by
// `RequestBodyReader`, a declared length or chunks under the body limit; the
// event socket's upgrade by `ws_accept` with the key's subprotocol, its
// frames by `ws_frame.h`; answers are still Beast's response objects) answers
// `GET` from the asset table (exact key, then key + ".html", key +
// "/index.html", "/index.html"; brotli-decoded per request; HTML with the
// policy extended by the table's script hashes; a hashed build file kept by
// the browser a year, anything else asked for again at each load with a tag
// of its content, answered 304 without a body when the browser names it), `POST /ipc/<command key>`
// and `GET /events` (WebSocket). A command's byte-array member
// (`App::set_byte_member`, filled from the agents command table:
// `save_task_image`'s `bytes`) is read straight into `Invocation::bytes`
// (`ipc_byte_array_member`) when the body is that one array of integers 0–255
// and nothing else; any other body is parsed as JSON as before, so its
// refusals stay the reader's; the body's text is given back before the call
// runs. The dispatcher hands a byte array to its handler as one char a byte
// (`Args::bytes`), so an 8 MiB task picture costs its text and its bytes, not
// a JSON value per byte (its peak growth in the app went from 495 MiB to 38
// MiB; `app/picture_memory_e2e_test` measures it). Every request must carry
// `Host: 127.0.0.1:<port>`; IPC and events also need `Origin:
// http://127.0.0.1:<port>` and a window key (header `x-quorrin-key`, or the
// WebSocket subprotocol `quorrin-key.<key>`, since a page's WebSocket cannot
// set headers). A refusal is a bare 403 and nothing runs.
//
// The page's frames on `/events`: its calls, `{"call": n, "cmd", "args"}`
// (a JSON object of arguments), each taken as that page's POST
// /ipc/<cmd> of the same arguments would be (its window label and
// permission set, queued to the main loop, a byte-array member read into
// `Invocation::bytes` as there) and answered to that page alone as the event
// "ipc:answer" `{call: n, ok, value}`, a raw answer as `{call: n, ok, raw:
// <base64>}`, its answer held to the page's queue as events are (an answer
// larger than the whole queue refuses the call, "answer too large for the
// event socket", and the socket stays; past 256 calls of one page waiting
// for their answers the next is refused at once, "too many calls waiting for
// their answers", so the main loop's queue stays bounded, and the page sends
// its calls past 128 waiting by fetch); a fetch cost the page's main thread
// about a millisecond a call, a frame a few hundredths (`ipc.ts` sends a
// call that way while its socket is open or opening and its frame is at
// most 4000 bytes; other calls take a fetch); a frame of another shape with
// "call" is dropped with "shell.page_call_dropped" and its count of members.
// And a terminal's keys, `{"input": n,
// "agentId", "data"}`, taken as that page's own call of the command the app
// names for it (`AppConfig::page_input_cmd`, set in `app/context.cpp` to
// `plugin:agents|write_to_pty`; empty, such frames are dropped) (its window
// label and permission set, in the order the frames came), dispatched on the
// page server's own thread rather than queued behind the main loop (the
// command writes the bytes to the terminal in place or hands them to the
// terminal's writer, so it never blocks that thread), and answered to that
// page alone as the event "pty:input-answer" `{input: n, ok: false, error}`
// only when refused (a frame with `"answer": true` is answered `{input: n,
// ok: true}` as well); any other frame is dropped with
// "shell.page_input_dropped" and its size. The socket keeps the frames in
// order, so a key is done once sent (`ipc.ts` `ptyInput`; a refusal reaches
// the sender's warning by its number, the senders of the last 1,024 frames
// kept). Frames are 4096 bytes at most (a larger one ends the socket), so the
// page sends input up to 4000 bytes that way and larger input (a big paste)
// by fetch, after an empty frame that asks for its answer has shown every
// frame before it taken (so the fetch overtakes none; at most 10 s); both
// terminals of the page (an agent's view and the embedded one) keep one write
// in flight, so the order holds; a Ctrl+Shift+V paste keeps its place in that
// order while it reads the clipboard (`orderedWriter`'s `reserve`), so keys
// typed meanwhile come after it. A fetch per key cost the browser 1–3 ms; a
// frame a few tenths.
//
// Each window has its own key (32 random bytes, hex), and the key names the
// calling window: that is where the window label of the permission check
// comes from. The key travels to the page in the address's fragment (never
// sent to a server, never logged); the page's `ipc.ts` keeps it in session
// storage and takes it out of the visible address, so nothing is injected
// into the page and the policy's "no inline script" holds. The address with
// the key is written to `<runtime dir>/com.quorrin.nightly-window-url` (mode
// 0600, a file only the user reads) for `make run` and the tests; a file
// a start that did not end cleanly left is removed before the server
// listens, so the file names the running start's address or none.
//
// The page opened without its key (or whose key is refused) shows that, and
// the file that holds the full address (`GET /window-address-file`), instead
// of calling commands that would all be refused; it opens no event socket.
//
// A call's answer: 200 with `x-quorrin-ipc: ok` or `error` and the JSON (or
// raw) body. A `Responder` answers once; one dropped unanswered rejects the
// call. A call may be answered on any thread, at any time: the server's end
// waits for the answers already on their way in (so none touches a page's
// socket, its timer or the io_context after they went), and a later one goes
// nowhere.
//
// Each event frame is framed once (`Server::broadcast`, on the caller's
// thread: an unmasked text frame, header and payload, shared by every page).
// When nothing waits for the server thread and every page is idle (nothing
// queued or in flight for it), the broadcasting thread writes the frame to
// each page's socket itself (`MSG_DONTWAIT`), so a terminal's output reaches
// the page without waking the server thread; a socket that does not take the
// whole frame is handed back to the server thread with the rest, which it
// writes before anything else there, and the server thread takes every page
// back (under the same lock) before it queues or writes to it. Otherwise
// broadcasts gather under that lock and one wake-up of the server thread
// takes all of them. A thread handling a burst may gather its own frames
// first (`Server::gather_begin`/`gather_end`, through
// `AppEvents::gather_begin` and `LinkServices::events_gather_begin`): they
// are held under the same lock and handed on together (directly, in one
// `sendmsg`, or to the server thread), at most 64 frames or 256 KiB at a time
// and the rest at its end; a frame another thread broadcasts meanwhile sends
// the held ones first, so no frame waits for the gatherer and none overtakes
// another. The engine link's I/O loop gathers while more records are queued
// behind the harness record it handles, and sends what is held before any
// other message and before the last record of a burst, so a burst reaches the
// page in a few writes instead of one per record (the link's thread wrote
// each record's frame itself before). Every frame waiting for a page goes out
// in one gathered write (up to 64 frames a `sendmsg`), which ends as soon as
// the socket took any bytes, so the queue drains as fast as the page reads;
// after the upgrade the server sends one frame of its own, a ping ahead of
// every event, whose pong shows the page reads its socket (no keep-alive
// pings; a loopback page that goes away closes its socket): a page's ping is
// answered with a pong and its close with a close, each a whole frame of the
// same queue, and a frame that breaks the rules or passes 4096 bytes is
// answered with its close code (1002, 1007, 1009) before the socket ends. The
// page's bytes are read straight into the frame reader
// (`WsFrameReader::prepare`/`commit`), so a key costs no copy more than it
// did. A page is judged by progress, never by a frame count: one whose socket
// takes no byte for `ServerTimings::event_stall` (5 s) while frames wait is
// closed ("shell.events_dropped reason=pageNotReading", one timer per page),
// and one more than `ServerLimits::event_queue_bytes` (64 MiB) behind is
// closed all the same ("reason=pageTooFarBehind"), so a page that stops
// reading is never buffered without end. The plugin's events reach the page
// as the plugin serialized them (`App::emit_serialized`: the frame is built
// around the payload's text, no second encoding; `App::emit_written`, through
// `AppEvents::emit_written`, lets the writer append the payload straight into
// the frame, so an engine message such as a 4 MiB `hydrated` window is
// encoded once and never copied again). A terminal's output (`pty:data:`
// events) is paced (`App::emit_serialized_paced`): while the slowest page is
// more than 128 frames behind (`Server::event_backlog`, broadcasts in flight
// plus the longest page queue) the reader waits, at most 2 s, so a page
// slower than a flood slows the program on the terminal instead of losing its
// socket; once a wait ran out it does not wait again until the pages catch
// up, so a page that stopped reading is still dropped and the others are not
// held behind it. At most 64 HTTP connections at once
// (`ServerLimits::max_connections`) and, apart from them, 64 event sockets
// (`max_event_connections`): a page's socket leaves the HTTP connections once
// its key is taken, so pages that hold their sockets never keep a call or a
// page load out, and when every event socket is taken one is closed for the
// newcomer ("shell.events_dropped reason=eventSlotsFull"): the one idle the
// longest (no frame from its page, no byte taken by its socket) among the
// pages that left that ping unanswered for `ServerTimings::pong_wait` (2 s);
// a page still within that wait is never pushed out, and one that answered
// goes (the idle longest) only when every page did; otherwise the newcomer
// waits its turn, first come first served, until a page passes its wait
// unanswered or a socket closes (at most four times `max_event_connections`
// wait, each at most six of those waits; past either the answer is 503,
// "shell.events_refused reason=eventSlotsWaiting", and the page asks again a
// second later). So keyed peers that never read and reconnect at once push
// only each other out and queue behind a page that came before them, never
// pushing out a page that reads (before, such a flood pushed a reading
// newcomer out within a few rounds, about half the time in the tester's
// runs); request heads up to 16 KiB, bodies up to 64 MiB (raw uploads). Every
// decision is made from the head: the Host, the Origin, the key and the
// body's announced size are checked before any body is read, and only a keyed
// call's body is ever read (others get 403 or 413; the rest of what they send
// is read and dropped for at most a second and 8 MiB, so the peer still reads
// its answer). Deadlines (`ServerTimings`, short in tests): the wait for a
// request and its whole head 10 s, a keyed body 30 s, each answer written
// whole 30 s. When every slot is taken, a new connection drops the oldest one
// that never showed a key, first among those waiting for a head; then a keyed
// one waiting for its next call, then the keyed one whose answer has been on
// its way the longest (a peer that does not read its answers); a keyed call
// still being read or handled is never dropped for a newcomer (its deadlines
// end it).
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorrin::platform::shell {

class App;

// Long in production; tests make them short.
struct ServerTimings {
  std::chrono::milliseconds head_deadline{10'000};   // the wait for a request and its whole head
  std::chrono::milliseconds body_deadline{30'000};   // a keyed call's body, once its head is read
  std::chrono::milliseconds write_deadline{30'000};  // one answer, written whole
  std::chrono::milliseconds ticket_ttl{20'000};      // a window's one-time address
  std::chrono::milliseconds linger{1'000};           // a refused request's rest, read and dropped
  // A page whose socket takes no byte for this long, with events waiting
  // for it, has stopped reading: it loses its socket.
  std::chrono::milliseconds event_stall{5'000};
  // How long a new page has to answer the ping sent with its upgrade
  // before it counts as a page that never reads (see evict_event).
  std::chrono::milliseconds pong_wait{2'000};
};

struct ServerLimits {
  size_t max_connections = 64;         // HTTP connections: page loads and calls
  size_t max_body = 64u << 20;         // raw upload bodies
  // What one page may have waiting. A page that reads, however slowly, is
  // judged by progress (`event_stall`); this bounds the memory of one that
  // falls this far behind all the same.
  size_t event_queue_bytes = 64u << 20;
  ServerTimings timings;
  size_t max_event_connections = 64;   // event sockets, apart from the above
};

class Server {
 public:
  Server(App& app, ServerLimits limits = {});
  ~Server();

  // Listens on 127.0.0.1:`preferred` when that port is free, else on a
  // port the kernel picks (0: always the kernel's).
  std::expected<uint16_t, std::string> start(uint16_t preferred = 0);
  void stop();
  uint16_t port() const { return port_; }

  // Registers a window's key (hex text).
  void add_key(std::string key, std::string window_label);
  // A one-time ticket that opens `path` (absolute, no fragment) with the
  // window's key; the browser window is started on "/open/<ticket>".
  std::string open_ticket(std::string window_label, std::string path);
  // Where the full address of the main window is kept, for the page that
  // was opened without its key to name it.
  void set_address_file(std::string path);
  // Sends one event frame to every connected page.
  void broadcast(std::string frame);
  // The calling thread is about to broadcast a burst: its frames are held
  // and go out together, in order, at most 64 frames or 256 KiB
  // at a time, and the rest at gather_end. A frame broadcast meanwhile by
  // another thread goes out at once, after the held ones. One thread
  // gathers at a time: false when another one does (its frames then go out
  // one by one, as without a gather).
  bool gather_begin();
  void gather_end();
  // Frames sent and not yet written to the slowest page (those still on
  // their way to the server thread included): how far the pages are behind.
  size_t event_backlog() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace quorrin::platform::shell
