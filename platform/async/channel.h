// Channels between tasks and threads.
//
// mpsc: many senders, one receiver; bounded (a capacity, senders wait for
//   room) or unbounded. The receiver sees the end once every sender is gone
//   or it closed the channel itself, after the messages still queued.
// oneshot: one value, once; the sender can see that the receiver is gone.
// watch: one current value with a version; receivers wake only when a newer
//   version than the one they saw is published, and see when the sender is gone.
//
// Every receive is loss-free when abandoned (a losing select arm, a timed-out
// receive, an aborted task): it takes a message only when it completes.
// Non-waiting forms (try_send, try_recv) and blocking forms for plain threads
// (blocking_send, blocking_recv and its timed forms; never on a runtime worker
// thread) work on the same channels.
#pragma once

#include "platform/async/channel_mpsc.h"
#include "platform/async/channel_oneshot.h"
#include "platform/async/channel_watch.h"
