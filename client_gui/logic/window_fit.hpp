// SPDX-License-Identifier: Apache-2.0
#pragma once

// How big the main window opens, given the part of the screen windows may use.
namespace velorin {

struct PixelSize {
    int width = 0;
    int height = 0;

    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The window's own sizes: what it opens with where the screen allows, and the smallest it can be
// made while the chat log and the composer stay usable (the sidebar scrolls below its height).
inline constexpr PixelSize WINDOW_SIZE{1280, 900};
inline constexpr PixelSize WINDOW_MINIMUM{800, 560};

struct WindowFit {
    PixelSize size;
    PixelSize minimum;

    friend bool operator==(const WindowFit&, const WindowFit&) = default;
};

// `available` is the screen's area for windows less the window's frame (title bar, borders). Each
// side of the wanted size is cut to what is available, and so is the minimum, so that a screen
// smaller than the minimum (a small one at a high scale) still shows the whole window. An unknown
// area (0 or less) changes nothing.
WindowFit fit_window(PixelSize wanted, PixelSize minimum, PixelSize available);

}  // namespace velorin
