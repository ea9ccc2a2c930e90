// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Output.hpp>

#include <cstdint>
#include <string>

struct wl_output;
struct zxdg_output_v1;
struct zxdg_output_manager_v1;

namespace Zorbtoolkit {
    class CWaylandBackend;

    // A bound wl_output (plus its xdg_output when the compositor has the manager). It collects
    // name, scale and mode and asks the backend to announce it once the name is known.
    class CWaylandOutput : public IOutput {
    public:
        CWaylandOutput(CWaylandBackend* backend, wl_output* output, uint32_t globalName, uint32_t version);
        ~CWaylandOutput() override;
        CWaylandOutput(const CWaylandOutput&)            = delete;
        CWaylandOutput& operator=(const CWaylandOutput&) = delete;

        std::string               name() const override { return m_name; }
        std::string               description() const override { return m_description; }
        int32_t                   scale() const override { return m_scale; }
        Zorbutils::Math::Vector2D modeSize() const override { return m_modeSize; }

        void bindXdgOutput(zxdg_output_manager_v1* manager);
        // Destroys the protocol objects; the object stays valid (and inert) for whoever still holds it.
        void release();

        wl_output* wlOutput() const { return m_output; }
        uint32_t   globalName() const { return m_globalName; }
        bool       announced() const { return m_announced; }
        void       markAnnounced() { m_announced = true; }

        // Listener entry points.
        void onMode(uint32_t flags, int32_t width, int32_t height);
        void onScale(int32_t factor);
        void onName(const char* name, bool fromXdg);
        void onDescription(const char* description);
        void onDone();

    private:
        CWaylandBackend*          m_backend    = nullptr;
        wl_output*                m_output     = nullptr;
        zxdg_output_v1*           m_xdgOutput  = nullptr;
        uint32_t                  m_globalName = 0;
        uint32_t                  m_version    = 0;
        std::string               m_name;
        bool                      m_nameFromWlOutput = false;
        std::string               m_description;
        int32_t                   m_scale          = 1;
        int32_t                   m_announcedScale = 1;
        Zorbutils::Math::Vector2D m_modeSize;
        bool                      m_done      = false;
        bool                      m_announced = false;
    };
}
