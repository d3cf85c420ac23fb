#pragma once

namespace tessary::lib {

// The whole program: start-up sequence, then the window's event loop or, without a display, the server alone.
int run_application(int argc, char** argv);

}  // namespace tessary::lib
