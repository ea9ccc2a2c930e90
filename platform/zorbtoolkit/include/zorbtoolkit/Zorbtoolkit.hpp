// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Backend.hpp>
#include <zorbtoolkit/Element.hpp>
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Elements.hpp>
#include <zorbtoolkit/Layout.hpp>
#include <zorbtoolkit/Markup.hpp>
#include <zorbtoolkit/Output.hpp>
#include <zorbtoolkit/Picture.hpp>
#include <zorbtoolkit/Types.hpp>
#include <zorbtoolkit/Window.hpp>
