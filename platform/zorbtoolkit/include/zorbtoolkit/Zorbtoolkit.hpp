#pragma once

#include <zorbtoolkit/Types.hpp>
#include <zorbtoolkit/Element.hpp>
#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Markup.hpp>
#include <zorbtoolkit/Layout.hpp>
#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/Output.hpp>
#include <zorbtoolkit/Window.hpp>
