// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "client_gui/logic/window_fit.hpp"

namespace velorin {
namespace {

TEST(WindowFit, EachSideIsCutToTheScreenAndSoIsTheMinimum) {
    const struct {
        PixelSize available;
        WindowFit fit;
    } cases[] = {
        {{1920, 1160}, {{1280, 900}, {800, 560}}},  // room for all of it
        {{1366, 740}, {{1280, 740}, {800, 560}}},   // a laptop below its panel: lower only
        {{1280, 900}, {{1280, 900}, {800, 560}}},   // exactly the size
        {{1024, 600}, {{1024, 600}, {800, 560}}},
        {{800, 496}, {{800, 496}, {800, 496}}},  // 1600x1000 at scale 2, less the frame
        {{0, 0}, {{1280, 900}, {800, 560}}},     // a screen that tells nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_window(WINDOW_SIZE, WINDOW_MINIMUM, c.available), c.fit)
            << c.available.width << "x" << c.available.height;
    }
}

}  // namespace
}  // namespace velorin
