#include "proxy/readiness.hpp"

#include <poll.h>

namespace corvane {

bool readable_now(asio::ip::tcp::socket& socket) {
  // poll rather than a peeking recv: a peek would take a pending error (a reset) off the
  // socket, and the read that follows would see a plain end of stream instead.
  pollfd entry{socket.native_handle(), POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

}  // namespace corvane
