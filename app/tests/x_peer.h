// Another X client beside the program under test, as the desktop would have: it owns
// the clipboard with a text it hands out as other programs do (in INCR pieces when the
// text is large, or never, as a hung program), grabs the pointer as a window manager
// does while it minimises a window, and watches what the program asks of the window
// manager (the messages a client sends to the root window).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvik::x_peer {

class XPeer {
 public:
  enum class Owner { Answers, Silent };

  explicit XPeer(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    incr_ = XInternAtom(d_, "INCR", False);
    wm_state_ = XInternAtom(d_, "_NET_WM_STATE", False);
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XFlush(d_);
    thread_ = std::thread([this] { serve(); });
  }
  ~XPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Owns the clipboard with `text` from now on; a text above 256 KiB goes in pieces.
  void own_clipboard(std::string text, Owner owner = Owner::Answers) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    owner_ = owner;
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XFlush(d_);
  }

  // The _NET_WM_STATE messages a client sent the window manager, by the atom names of
  // their first property ("_NET_WM_STATE_MAXIMIZED_VERT", ...).
  std::vector<std::string> wm_state_requests() {
    std::lock_guard lock(mutex_);
    return wm_state_requests_;
  }

  // The window's X class (WM_CLASS), empty when it has none.
  std::string window_class(unsigned long window) {
    std::lock_guard lock(mutex_);
    XClassHint hint{};
    if (!XGetClassHint(d_, window, &hint)) return {};
    std::string out = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
    return out;
  }

  // The pointer taken as a window manager takes it, moved to (x, y) while it is held.
  void grab_pointer_and_move(int x, int y) {
    std::lock_guard lock(mutex_);
    XGrabPointer(d_, DefaultRootWindow(d_), False, PointerMotionMask, GrabModeAsync, GrabModeAsync,
                 None, None, CurrentTime);
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }
  void ungrab_pointer() {
    std::lock_guard lock(mutex_);
    XUngrabPointer(d_, CurrentTime);
    XSync(d_, False);
  }

 private:
  struct Transfer {
    ::Window requestor;
    Atom property;
    std::size_t sent = 0;
    bool done = false;
  };
  static constexpr std::size_t kPiece = 256 * 1024;

  void serve() {
    while (!stop_) {
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, 20);
      std::lock_guard lock(mutex_);
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest)
          answer(e.xselectionrequest);
        else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete)
          send_piece(e.xproperty.window, e.xproperty.atom);
        else if (e.type == ClientMessage)
          note_wm_message(e.xclient);
      }
      XFlush(d_);
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    if (owner_ == Owner::Silent) return;
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    if (r.target == targets_) {
      Atom list[] = {targets_, utf8_};
      XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 2);
      n.property = r.property;
    } else if (r.target == utf8_ && text_.size() <= kPiece) {
      XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()),
                      static_cast<int>(text_.size()));
      n.property = r.property;
    } else if (r.target == utf8_) {
      XSelectInput(d_, r.requestor, PropertyChangeMask);
      long size = static_cast<long>(text_.size());
      XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      transfers_.push_back({r.requestor, r.property});
      n.property = r.property;
    }
    XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
  }

  // The requestor deleted the last piece (or the INCR notice): the next one, and an
  // empty one at the end.
  void send_piece(::Window requestor, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers_.end()) return;
    const std::size_t n = std::min(kPiece, text_.size() - it->sent);
    XChangeProperty(d_, requestor, property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text_.data() + it->sent),
                    static_cast<int>(n));
    it->sent += n;
    if (n == 0) transfers_.erase(it);
  }

  // Compared by atom, not by name: a message may carry no type at all (SDL's move
  // request names _NET_WM_MOVERESIZE only if the server knows it), and asking the name
  // of atom 0 is an X error that ends the test.
  void note_wm_message(const XClientMessageEvent& m) {
    if (m.message_type != wm_state_ || m.data.l[1] == 0) return;
    char* name = XGetAtomName(d_, static_cast<Atom>(m.data.l[1]));
    if (name) wm_state_requests_.push_back(name);
    XFree(name);
  }

  Display* d_;
  ::Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, wm_state_ = None;
  std::mutex mutex_;
  std::string text_;
  Owner owner_ = Owner::Answers;
  std::vector<Transfer> transfers_;
  std::vector<std::string> wm_state_requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvik::x_peer
