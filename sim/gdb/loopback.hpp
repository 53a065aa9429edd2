// A TCP listener on 127.0.0.1, the local end that vboard's servers (the debugger's port,
// USART2 on --tcp) take clients on.
#pragma once

#include <string>

namespace net {

// A non-blocking listening socket on 127.0.0.1:`port` (0: a free port, then `port` is set
// to the one taken); -1 with `error` set ("cannot listen on 127.0.0.1:PORT: reason").
int listen_loopback(int& port, std::string& error);

}  // namespace net
