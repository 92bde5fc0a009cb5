#pragma once
// What the loopback server needs of the platform: the connections' keeper
// (one thread per connection, this user's clients only, a time limit for
// each request where the platform lets us cut a connection), the listening
// socket's options, and random bytes for the token.
#include <httplib.h>

namespace norvane::shell {

class ConnectionGuard : public httplib::TaskQueue {
 public:
  // The request of the peer at `peerPort` is in; `deadline` false: its
  // answer is under way (no limit), true: the next request starts now.
  virtual void mark(int peerPort, bool deadline) = 0;
  // Whether the request comes from a process of this user. Where the
  // guard refuses other users' connections as they arrive, always true.
  virtual bool admits(const httplib::Request& req) = 0;
};

// The server owns the result (it deletes its task queue). `listenSock` and
// `port` are read when connections arrive, after the bind has set them.
ConnectionGuard* newConnectionGuard(const int* listenSock, const int* port);

// Options of the listening socket, set before it binds.
void prepareListeningSocket(socket_t sock);

}  // namespace norvane::shell
