#pragma once

// The HTTP library keeps an idle keep-alive connection on its worker until the keep-alive time
// runs out, and does not expose the accepted sockets. Stopping the server therefore shuts those
// sockets down itself, so that stop() does not wait on clients that keep connections open.

namespace velorin::relay {

// Shuts down (without closing: their workers still own them) the TCP sockets of this process
// that were accepted on local port `port`. Call only after the listening socket is closed.
void shut_down_accepted_connections(int port);

}  // namespace velorin::relay
