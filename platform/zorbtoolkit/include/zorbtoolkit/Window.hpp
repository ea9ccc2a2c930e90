// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Element.hpp>
#include <zorbtoolkit/Keys.hpp>
#include <zorbtoolkit/Output.hpp>

#include <zorbutils/Math.hpp>
#include <zorbutils/Memory.hpp>
#include <zorbutils/Signal.hpp>

#include <cstdint>
#include <string>

namespace Zorbtoolkit {
    enum eWindowType : uint8_t {
        WINDOW_TYPE_LAYER = 2, // a layer-shell surface; the only kind the toolkit makes
    };

    // Whether a layer surface takes the keyboard (the layer-shell protocol's values).
    enum eKeyboardInteractivity : uint32_t {
        KEYBOARD_INTERACTIVITY_NONE      = 0, // never gets key events
        KEYBOARD_INTERACTIVITY_EXCLUSIVE = 1, // takes the keyboard while it is mapped (on the top and overlay layers)
        // Focused like an ordinary window, by a click, never on its own as it appears (layer-shell version 4;
        // without it, never).
        KEYBOARD_INTERACTIVITY_ON_DEMAND = 2,
    };

    // A surface with an element tree. Releasing the last reference closes it.
    class IWindow {
    public:
        virtual ~IWindow() = default;

        // Maps the window; it draws once the compositor has told it its size.
        virtual void open() = 0;
        // Unmaps it for good (also what releasing it does).
        virtual void close()        = 0;
        virtual bool isOpen() const = 0;
        // Size in logical pixels as last configured, (0, 0) before that.
        virtual Zorbutils::Math::Vector2D logicalSize() const = 0;

        // Fills the window; elements added here are laid out against the window's size.
        Zorbutils::Memory::CSharedPointer<IElement> rootElement;
        // The compositor closed the window (its output went away, or it was dismissed).
        Zorbutils::Signal::CSignalT<> closed;
        // A key was pressed while the window had the keyboard. Emitted before the element tree's focus keys
        // (Tab, Shift+Tab, Enter, Space), which then act unless a listener closed the window.
        Zorbutils::Signal::CSignalT<SKeyEvent> keyPressed;
        // A new buffer was committed (a frame drawn); for measuring, nothing in the toolkit needs it.
        Zorbutils::Signal::CSignalT<> frameCommitted;
    };

    class IBackend;

    // Makes the window on the backend given by `backend`, or else on the live Wayland backend of this process.
    class CWindowBuilder {
    public:
        static Zorbutils::Memory::CSharedPointer<CWindowBuilder> begin();

        Zorbutils::Memory::CSharedPointer<CWindowBuilder> backend(Zorbutils::Memory::CSharedPointer<IBackend> backend);

        Zorbutils::Memory::CSharedPointer<CWindowBuilder> type(uint8_t type);
        // Null lets the compositor pick the output.
        Zorbutils::Memory::CSharedPointer<CWindowBuilder> prefferedOutput(Zorbutils::Memory::CSharedPointer<IOutput> output);
        // Layer-shell anchor bits: top 1, bottom 2, left 4, right 8.
        Zorbutils::Memory::CSharedPointer<CWindowBuilder> anchor(uint32_t anchor);
        // Layer-shell layer: background 0, bottom 1, top 2, overlay 3.
        Zorbutils::Memory::CSharedPointer<CWindowBuilder> layer(uint32_t layer);
        // Logical px; 0 on an axis anchored on both sides lets the compositor size it.
        Zorbutils::Memory::CSharedPointer<CWindowBuilder> preferredSize(Zorbutils::Math::Vector2D size);
        Zorbutils::Memory::CSharedPointer<CWindowBuilder> exclusiveZone(int32_t zone);
        Zorbutils::Memory::CSharedPointer<CWindowBuilder> appClass(std::string appClass);
        // eKeyboardInteractivity; none by default.
        Zorbutils::Memory::CSharedPointer<CWindowBuilder> keyboardInteractivity(uint32_t mode);

        // Empty on invalid options or without a backend.
        Zorbutils::Memory::CSharedPointer<IWindow> commence();

        struct SOptions {
            uint8_t                                    type = 0;
            Zorbutils::Memory::CSharedPointer<IOutput> output;
            uint32_t                                   anchor = 0;
            uint32_t                                   layer  = 2;
            Zorbutils::Math::Vector2D                  size;
            int32_t                                    exclusiveZone = 0;
            std::string                                appClass;
            uint32_t                                   keyboardInteractivity = KEYBOARD_INTERACTIVITY_NONE;
        };

    private:
        Zorbutils::Memory::CWeakPointer<CWindowBuilder> m_self;
        Zorbutils::Memory::CSharedPointer<IBackend>     m_backend;
        SOptions                                        m_options;
    };
}
