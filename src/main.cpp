/*
 * Hands the whole program to app::run and exits with status 0 once that returns.
 */
#include "app/startup.h"

int main() { app::run(); }
