// SPDX-License-Identifier: MIT
#pragma once

#include "ipc/KorvaneIPC.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

// The compositor as the state and the controller talk to it: each request gives the reply text or why
// there is none. Nothing here reads a reply; the rules that do take the texts.
class CCompositor {
public:
    using FExchange       = std::function<std::expected<std::string, std::string>(const std::string& request)>;
    using Reply           = std::expected<std::string, std::string>;
    using FServedExchange = std::function<std::expected<KorvaneIPC::SReply, std::string>(const std::string& request)>;

    // Over the socket of the instance we run under.
    CCompositor();
    // Over any exchange: tests answer from strings of their own.
    explicit CCompositor(FExchange exchange) : m_exchange(std::move(exchange)) {}

    Reply status() const;
    Reply clients() const;
    // The same, naming the process that serves the socket: the compositor as the kernel knows it
    // (-1 where the kernel does not say, and over an exchange given by a test).
    std::expected<KorvaneIPC::SReply, std::string> clientsAndServer() const;
    Reply                                          layers() const;
    // One window's close dispatch, in the Lua syntax when `lua`.
    Reply closeWindow(std::string_view address, bool lua) const;
    // Tells the compositor to end the session.
    Reply exit(bool lua) const;

private:
    FExchange       m_exchange;
    FServedExchange m_servedExchange;
};
