/*
 * Program entry: runs the application and returns its exit status.
 */
#include "app/app.hpp"

int main() { return app::run(); }
