// SPDX-License-Identifier: Apache-2.0
#include "client_gui/logic/window_fit.hpp"

#include <algorithm>

namespace velorin {
namespace {

int _cut(int wanted, int available) {
    return available > 0 ? std::min(wanted, available) : wanted;
}

}  // namespace

// Each side is cut on its own: 1280x900 wanted with 1100x0 available gives 1100x900, since the
// unknown height cuts nothing.
WindowFit fit_window(PixelSize wanted, PixelSize minimum, PixelSize available) {
    return {{_cut(wanted.width, available.width), _cut(wanted.height, available.height)},
            {_cut(minimum.width, available.width), _cut(minimum.height, available.height)}};
}

}  // namespace velorin
