// SPDX-License-Identifier: MIT
#include "state/Compositor.hpp"
#include "ipc/KorvaneIPC.hpp"

// Each request is built as text, handed to an exchange function, and its outcome returned unread,
// error text included. Made by default, the object uses the IPC socket for both exchanges; made
// over a caller's exchange, it leaves m_servedExchange empty.
CCompositor::CCompositor() : m_exchange(KorvaneIPC::getFromSocket), m_servedExchange(KorvaneIPC::getReplyFromSocket) {}

CCompositor::Reply CCompositor::status() const {
    return m_exchange(KorvaneIPC::REQUEST_STATUS);
}

CCompositor::Reply CCompositor::clients() const {
    return m_exchange(KorvaneIPC::REQUEST_CLIENTS);
}

std::expected<KorvaneIPC::SReply, std::string> CCompositor::clientsAndServer() const {
    // Empty over a caller's exchange: the plain reply is wrapped instead, with -1 for a server
    // nobody named.
    if (m_servedExchange) return m_servedExchange(KorvaneIPC::REQUEST_CLIENTS);
    auto reply = m_exchange(KorvaneIPC::REQUEST_CLIENTS);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return KorvaneIPC::SReply{.text = std::move(*reply), .server = -1};
}

CCompositor::Reply CCompositor::layers() const {
    return m_exchange(KorvaneIPC::REQUEST_LAYERS);
}

CCompositor::Reply CCompositor::closeWindow(std::string_view address, bool lua) const {
    return m_exchange(KorvaneIPC::closeWindowRequest(address, lua));
}

CCompositor::Reply CCompositor::exit(bool lua) const {
    return m_exchange(KorvaneIPC::exitRequest(lua));
}
