/*
 * Runs the window's four panel setup steps in a fixed order.
 */
#include "client_gui/window/velorin_app.hpp"

namespace velorin {

void VelorinApp::_setup_panels() {
    _setup_contacts_panel();
    _setup_transfers_panel();
    _setup_drops();
    _setup_update();
}

}  // namespace velorin
