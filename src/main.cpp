/*
 * Entry point: hands control to app::run, which ends the process itself.
 */
#include "lib.hpp"

int main() { app::run(); }
