#include "lib/startup.h"

int main(int argc, char** argv) { return tessary::lib::run_application(argc, argv); }
