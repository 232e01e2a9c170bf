#include "src/lib.hpp"

int main() { app::run(); }
