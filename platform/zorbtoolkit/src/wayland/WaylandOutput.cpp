// SPDX-License-Identifier: MIT
#include "WaylandOutput.hpp"

#include "WaylandBackend.hpp"

#include "xdg-output-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <algorithm>

namespace Zorbtoolkit {
    using namespace Zorbutils;

    namespace {
        // `data` is the `this` pointer given to the add_listener calls below.
        CWaylandOutput* self(void* data) {
            return static_cast<CWaylandOutput*>(data);
        }

        // Geometry is dropped because no accessor exposes it, but its slot still needs a callback,
        // since libwayland aborts on an event whose handler is null.
        const wl_output_listener OUTPUT_LISTENER = {
            .geometry    = [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {},
            .mode        = [](void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) { self(data)->onMode(flags, w, h); },
            .done        = [](void* data, wl_output*) { self(data)->onDone(); },
            .scale       = [](void* data, wl_output*, int32_t factor) { self(data)->onScale(factor); },
            .name        = [](void* data, wl_output*, const char* name) { self(data)->onName(name, false); },
            .description = [](void* data, wl_output*, const char* description) { self(data)->onDescription(description); },
        };

        // Both done events end in the same onDone, so an output may see it more than once per
        // change; onDone has to tolerate that.
        const zxdg_output_v1_listener XDG_OUTPUT_LISTENER = {
            .logical_position = [](void*, zxdg_output_v1*, int32_t, int32_t) {},
            .logical_size     = [](void*, zxdg_output_v1*, int32_t, int32_t) {},
            // Only sent by versions before 3, where it ends the xdg-output's batch of events.
            .done        = [](void* data, zxdg_output_v1*) { self(data)->onDone(); },
            .name        = [](void* data, zxdg_output_v1*, const char* name) { self(data)->onName(name, true); },
            .description = [](void* data, zxdg_output_v1*, const char* description) { self(data)->onDescription(description); },
        };
    }

    // The listener keeps a raw `this`, so the object must stay at one address until release()
    // destroys the proxy.
    CWaylandOutput::CWaylandOutput(CWaylandBackend* backend, wl_output* output, uint32_t globalName, uint32_t version)
        : m_backend(backend), m_output(output), m_globalName(globalName), m_version(version) {
        wl_output_add_listener(m_output, &OUTPUT_LISTENER, this);
    }

    CWaylandOutput::~CWaylandOutput() {
        // Harmless after an earlier release(), which leaves both protocol pointers null.
        release();
    }

    void CWaylandOutput::bindXdgOutput(zxdg_output_manager_v1* manager) {
        // One xdg_output per wl_output: a repeated call, a missing manager or a released output
        // changes nothing.
        if (m_xdgOutput || !manager || !m_output) return;
        m_xdgOutput = zxdg_output_manager_v1_get_xdg_output(manager, m_output);
        zxdg_output_v1_add_listener(m_xdgOutput, &XDG_OUTPUT_LISTENER, this);
    }

    void CWaylandOutput::release() {
        // The xdg_output was made from the wl_output, so it goes first.
        if (m_xdgOutput) {
            zxdg_output_v1_destroy(m_xdgOutput);
            m_xdgOutput = nullptr;
        }
        if (m_output) {
            // The release request exists only from wl_output version 3 and lets the compositor
            // drop its side too; below that, only the client's proxy can be destroyed.
            if (m_version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
                wl_output_release(m_output);
            else
                wl_output_destroy(m_output);
            m_output = nullptr;
        }
        // onName and onDone test this pointer, so a released output no longer calls into the
        // backend.
        m_backend = nullptr;
    }

    void CWaylandOutput::onMode(uint32_t flags, int32_t width, int32_t height) {
        // A compositor may also list modes that are not in use; those are skipped. The size is in
        // hardware pixels, not divided by the scale.
        if (flags & WL_OUTPUT_MODE_CURRENT) m_modeSize = {static_cast<double>(width), static_cast<double>(height)};
    }

    void CWaylandOutput::onScale(int32_t factor) {
        // A scale below 1 is a compositor bug; drawing at 1 is the safe reading of it.
        m_scale = std::max(factor, 1);
    }

    void CWaylandOutput::onName(const char* name, bool fromXdg) {
        // wl_output's own name is the authoritative one when both are sent.
        if (!name || (fromXdg && m_nameFromWlOutput)) return;
        // An xdg name followed by a wl_output name ends as the latter; in the reverse order the
        // xdg name is ignored.
        m_name             = name;
        m_nameFromWlOutput = !fromXdg;
        // Covers a name that arrives after done: onDone found it empty and announced nothing, so
        // the announcement is made here. Before the first done it waits, so that scale and mode
        // are complete.
        if (m_done && !m_announced && m_backend) m_backend->announceOutput(m_globalName);
    }

    void CWaylandOutput::onDescription(const char* description) {
        if (description) m_description = description;
    }

    // Closes a batch of events. Until the output is marked announced, each done tries to announce
    // it; afterwards only a changed scale is reported, so a new mode or description alone stays
    // silent.
    void CWaylandOutput::onDone() {
        m_done = true;
        if (!m_backend) return;
        if (!m_announced) {
            // Without wl_output v4 or xdg-output there is no name to wait for.
            if (m_name.empty() && m_version < WL_OUTPUT_NAME_SINCE_VERSION && !m_xdgOutput)
                m_name = "output-" + std::to_string(m_globalName);
            // Version 3 without an xdg_output and global name 42 gives "output-42". With version 4
            // or an xdg_output an empty name is left alone, and onName announces later.
            if (!m_name.empty()) m_backend->announceOutput(m_globalName);
        } else if (m_scale != m_announcedScale)
            m_backend->outputChanged(m_globalName);
        // Recorded on the first done as well, as the baseline for later ones. Going from 1 to 2
        // calls outputChanged once; another done at 2 compares equal and does nothing.
        m_announcedScale = m_scale;
    }
}
