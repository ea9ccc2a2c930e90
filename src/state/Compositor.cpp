// SPDX-License-Identifier: MIT
#include "state/Compositor.hpp"
#include "ipc/KorvaneIPC.hpp"

CCompositor::CCompositor() : m_exchange(KorvaneIPC::getFromSocket) {}

CCompositor::Reply CCompositor::status() const {
    return m_exchange(KorvaneIPC::REQUEST_STATUS);
}

CCompositor::Reply CCompositor::clients() const {
    return m_exchange(KorvaneIPC::REQUEST_CLIENTS);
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
