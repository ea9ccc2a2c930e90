#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <zorbtoolkit/Zorbtoolkit.hpp>
#include <zorbutils/Memory.hpp>

// The overlay on one output: a translucent full-screen layer surface with a centred panel
// showing the heading, the waiting message, the apps still running and the two buttons.
class CMonitorState {
public:
    explicit CMonitorState(Zorbutils::Memory::CSharedPointer<Zorbtoolkit::IOutput> output);

    // Drops every row and makes them again from the tracked apps, in their order.
    void rebuildAppList();

    // One row of the list: the app's class, and below it its title in italics.
    struct SAppListApp {
        SAppListApp(std::string_view appClass, std::string_view title);

        template <typename T> using Ptr = Zorbutils::Memory::CSharedPointer<T>;

        Ptr<Zorbtoolkit::CNullElement>         rowRoot;
        Ptr<Zorbtoolkit::CNullElement>         titleHolder;
        Ptr<Zorbtoolkit::CNullElement>         classHolder;
        Ptr<Zorbtoolkit::CColumnLayoutElement> rowColumn;
        Ptr<Zorbtoolkit::CTextElement>         titleText;
        Ptr<Zorbtoolkit::CTextElement>         classText;
    };

    template <typename T> using Ptr = Zorbutils::Memory::CSharedPointer<T>;

    std::string                            outputName;
    Ptr<Zorbtoolkit::IWindow>              window;
    Ptr<Zorbtoolkit::CRectangleElement>    backdrop;
    Ptr<Zorbtoolkit::CNullElement>         panel;
    Ptr<Zorbtoolkit::CNullElement>         upperSpacer;
    Ptr<Zorbtoolkit::CNullElement>         lowerSpacer;
    Ptr<Zorbtoolkit::CColumnLayoutElement> mainColumn;
    Ptr<Zorbtoolkit::CTextElement>         topLabelText;
    Ptr<Zorbtoolkit::CTextElement>         waitingText;
    // "Force quit in N s" below the waiting message; empty unless a force-quit time is set.
    // (The compact question bar is to show the same countdown once it exists.)
    Ptr<Zorbtoolkit::CTextElement>         countdownText;
    Ptr<Zorbtoolkit::CRowLayoutElement>    buttonRow;
    Ptr<Zorbtoolkit::CButtonElement>       forceQuitButton;
    Ptr<Zorbtoolkit::CButtonElement>       cancelButton;
    Ptr<Zorbtoolkit::CNullElement>         listHolder;
    Ptr<Zorbtoolkit::CRectangleElement>    listFrame;
    Ptr<Zorbtoolkit::CScrollAreaElement>   listScroll;
    Ptr<Zorbtoolkit::CColumnLayoutElement> appColumn;
    std::vector<Ptr<SAppListApp>>          appRows;
};
