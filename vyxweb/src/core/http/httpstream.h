#pragma once
// The connection handed to the WebSocket subsystem on an upgrade request. Beast types: include only
// from the HTTP and WebSocket sources.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <optional>

#include "core/http/httpupgrade.h"

namespace vyx {

struct THttpUpgrade {
    // Exactly one of the two is set.
    std::optional<boost::beast::tcp_stream> Plain;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> Tls;
    // Bytes read after the request (give them to the WebSocket stream's buffer).
    boost::beast::flat_buffer Buffer;
    // The upgrade request as read (for websocket::stream::async_accept).
    boost::beast::http::request<boost::beast::http::string_body> Request;
    // The connection's place among the server's open connections: keep it while the stream lives.
    std::shared_ptr<void> Slot;
};

} // namespace vyx
